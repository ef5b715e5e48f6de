// kivo-bench-qt-floor: the least a Qt 6 Widgets program does before its first
// paint: an application and one empty window, of the app window's size when
// given as "WIDTH HEIGHT", that quits at its first paint. The app's start and
// memory are read against it (see first_paint.h for what it prints).
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdlib>

#include "first_paint.h"

int main(int argc, char* argv[]) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    const double t0 = KivoBenchStart::launchTime();

    QApplication app(argc, argv);
    QWidget window;
    if (argc >= 3)
        window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
    KivoBenchStart::FirstPaint probe(window, t0, sinceMain);
    window.show();
    return QApplication::exec();
}
