// kivo-bench-app-start: sets the app up exactly as its entry point does (style,
// palette, app shell with model and window), shows the window and quits at its
// first paint (see first_paint.h for what it prints).
#include <QApplication>
#include <QElapsedTimer>

#include "first_paint.h"
#include "ui/app_shell.h"

int main(int argc, char* argv[]) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    const double t0 = KivoBenchStart::launchTime();

    QApplication app(argc, argv);
    KivoAppShell::setUpApplication();

    KivoAppShell shell;
    KivoBenchStart::FirstPaint probe(shell.window(), t0, sinceMain);
    shell.show();
    return QApplication::exec();
}
