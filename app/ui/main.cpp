#include <QApplication>
#include <QStringList>

#include "ui/app_shell.h"
#include "ui/background_launch.h"
#include "ui/launch_arguments.h"
#include "ui/process_hardening.h"
#include "ui/quit_signals.h"
#include "ui/single_instance.h"

namespace {

// The link of this launch, if any; the list it came from is gone on return.
QString launchLink() {
    return QApplication::arguments().value(1);
}

}  // namespace

// KivoNimboPair [--background] [LINK]: the desktop file starts it with the
// link the browser opened ("Exec=KivoNimboPair --background %u"). A second
// launch hands its link to the running window and exits; with --background
// the first one also returns at once and leaves the window to its child.
int main(int argc, char* argv[]) {
    // Before anything holds a secret: no core file, no reading of our memory.
    KivoProcessHardening::apply();
    // Then the link's secret out of the process's argument area.
    KivoLaunchArguments arguments(argc, argv);
    if (arguments.takeOption("--background")) {
        // Before Qt starts a thread. Only the launched form ([LINK]) is
        // handed over here; with Qt's own options too, the child does it.
        if (arguments.argc() <= 2) {
            const char* given = arguments.argument(1);
            if (KivoSingleInstance::handOver(KivoSingleInstance::defaultServerName(),
                                             QString::fromLocal8Bit(given ? given : ""))) {
                arguments.wipe();
                return 0;
            }
        }
        KivoBackground::detach([&arguments] { arguments.wipe(); });
    }
    QApplication app(arguments.argc(), arguments.argv());
    KivoAppShell::setUpApplication();

    QString link = launchLink();
    arguments.wipe();

    KivoSingleInstance instance(KivoSingleInstance::defaultServerName());
    if (instance.sendToRunning(link)) {
        return 0;
    }
    instance.listen();

    // From here on a helper may run: a signal must end the app through its
    // quit path, which stops the helper.
    KivoQuitSignals quitSignals;
    KivoAppShell shell;
    shell.serve(instance);
    shell.show();
    if (!link.isEmpty()) {
        shell.openLink(link);
    }
    // The helper has what it needs; the freed text is overwritten.
    link.clear();
    return QApplication::exec();
}
