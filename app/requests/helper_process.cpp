#include "requests/helper_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace HelperProcess {

QProcessEnvironment environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KIVO_SDK_TOKEN"));
    env.remove(QStringLiteral("KIVOBRICK_SDK_TOKEN"));
    return env;
}

std::unique_ptr<QProcess> make(const QString& executable, const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setReadChannel(QProcess::StandardOutput);
    // Whatever ends the app (a crash, SIGKILL, a lost display connection), the
    // helper gets SIGTERM, wipes its temporary state and stops advertising.
    const pid_t app = ::getpid();
    process->setChildProcessModifier([app] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The app may have ended between fork and prctl.
        if (::getppid() != app) {
            ::_exit(1);
        }
    });
    return process;
}

}  // namespace HelperProcess
