#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit: the event loop ends
// with status 128 + the signal, so aboutToQuit runs and a running helper is
// sent SIGTERM instead of being left behind with the user's credentials. The
// handler only writes the signal's number into a pipe; the main thread reads it.
// One object per process; the default dispositions return when it is destroyed.
class KivoQuitSignals : public QObject {
    Q_OBJECT
  public:
    explicit KivoQuitSignals(QObject* parent = nullptr);
    ~KivoQuitSignals() override;
    KivoQuitSignals(const KivoQuitSignals&) = delete;
    KivoQuitSignals& operator=(const KivoQuitSignals&) = delete;

    bool isActive() const { return notifier_ != nullptr; }

  signals:
    // Emitted on the main thread just before the event loop is asked to end.
    void received(int signo);

  private:
    void readSignal();

    std::unique_ptr<QSocketNotifier> notifier_;
};
