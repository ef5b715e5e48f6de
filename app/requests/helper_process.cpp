#include "requests/helper_process.h"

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
    return process;
}

}  // namespace HelperProcess
