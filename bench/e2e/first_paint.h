#pragma once

// The measuring half of the start probes: when the watched window first
// paints, prints the milliseconds since KIVO_BENCH_T0 (wall-clock seconds, as
// bash's EPOCHREALTIME, taken just before exec) and since main, the window's
// size and the peak resident memory so far, then quits.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace KivoBenchStart {

inline double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The KIVO_BENCH_T0 the launcher set, else 0.
inline double launchTime() {
    const char* t0 = std::getenv("KIVO_BENCH_T0");
    return t0 ? std::atof(t0) : 0;
}

inline QByteArray peakResident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return "?";
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).simplified().split(' ').value(0);
    }
    return "?";
}

class FirstPaint : public QObject {
  public:
    FirstPaint(QWidget& window, double t0, const QElapsedTimer& sinceMain)
        : window_(window), t0_(t0), sinceMain_(sinceMain) {
        window.installEventFilter(this);
        // A window that never paints must not hold the benchmark up.
        guard_.setSingleShot(true);
        QObject::connect(&guard_, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard_.start(30000);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            const double fromExec = t0_ > 0 ? (nowSeconds() - t0_) * 1000.0 : -1;
            std::printf("first_paint_ms_from_exec %.1f\nfirst_paint_ms_from_main %lld\n", fromExec,
                        static_cast<long long>(sinceMain_.elapsed()));
            std::printf("window_size %d %d\n", window_.width(), window_.height());
            // Once the paint is done.
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    std::printf("vm_hwm_kib %s\n", peakResident().constData());
                    std::fflush(stdout);
                    QCoreApplication::quit();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget& window_;
    double t0_;
    const QElapsedTimer& sinceMain_;
    QTimer guard_;
    bool seen_ = false;
};

}  // namespace KivoBenchStart
