// kivo-bench-app-start: sets the app up exactly as its entry point does (style,
// palette, app shell with model and window), shows the window and quits at its
// first paint. Prints the milliseconds from KIVO_BENCH_T0 (wall-clock seconds,
// as bash's EPOCHREALTIME, taken just before exec) to that paint, and from the
// start of main, plus the peak resident memory so far.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "ui/app_shell.h"
#include "ui/theme.h"

namespace {

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QByteArray peakResident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).simplified();
    }
    return "?";
}

class FirstPaint : public QObject {
  public:
    FirstPaint(double t0, const QElapsedTimer& sinceMain) : t0_(t0), sinceMain_(sinceMain) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            const double fromExec = t0_ > 0 ? (nowSeconds() - t0_) * 1000.0 : -1;
            std::printf("first_paint_ms_from_exec %.1f\nfirst_paint_ms_from_main %lld\n", fromExec,
                        static_cast<long long>(sinceMain_.elapsed()));
            QTimer::singleShot(0, qApp, [] {
                std::printf("vm_hwm_at_first_paint %s\n", peakResident().constData());
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    double t0_;
    const QElapsedTimer& sinceMain_;
    bool seen_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    const char* t0 = std::getenv("KIVO_BENCH_T0");
    const double start = t0 ? std::atof(t0) : 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivoNimboPair"));
    QApplication::setApplicationDisplayName(QStringLiteral("Kivo Pair"));
    QGuiApplication::setDesktopFileName(QStringLiteral("KivoNimboPair"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(KivoTheme::lightPalette());

    KivoAppShell shell;
    FirstPaint probe(start, sinceMain);
    shell.window().installEventFilter(&probe);
    shell.show();
    return QApplication::exec();
}
