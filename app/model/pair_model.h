#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "model/pair_mode.h"
#include "model/pair_stage.h"
#include "requests/kivotazu_request.h"

class HelperRun;

// The app's one model: validates what the user opened or pasted, runs at most
// one helper process at a time and turns its output lines and exit into stages.
// Every operation and every signal runs on the thread that owns the model (the
// main thread).
class PairModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(PairMode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(PairStage stage READ stage NOTIFY stageChanged)
    Q_PROPERTY(bool bleWaiting20S READ bleWaiting20S NOTIFY bleWaiting20SChanged)

  public:
    // Wall-clock source for the waiting deadline (now + 600 s).
    using Clock = std::function<PairStage::Deadline()>;
    static constexpr std::chrono::seconds waitingDuration{600};

    // The helper beside the app: ../libexec/KivoNimboPair/kivoseltra-pair
    // relative to the directory of the running executable.
    static QString defaultExecutable();

    explicit PairModel(QObject* parent = nullptr);
    explicit PairModel(QString executable, QObject* parent = nullptr);
    PairModel(QString executable, Clock clock, QObject* parent = nullptr);
    // Does not stop a running helper (the app shell cancels it when quitting);
    // the helper is left to finish and its process object is freed afterwards.
    ~PairModel() override;

    const QString& executable() const { return executable_; }
    PairMode mode() const { return mode_; }
    PairStage stage() const { return stage_; }
    bool bleWaiting20S() const { return bleWaiting20S_; }
    // The backend host of the cloud run started last ("cloud.example:8443"),
    // so the window can name where the credentials go, also once that run has
    // ended; empty after cancel(), after input that started nothing and in QR
    // handoff runs.
    const QString& backendHost() const { return backendHost_; }
    // The Bluetooth name the phone finds the computer by: what the running
    // helper's readiness line named (made fit to show), else "KB-mac".
    const QString& deviceName() const { return deviceName_; }
    // True while a helper is the current one (launched and not yet finished).
    bool isHelperRunning() const { return current_ != nullptr; }

    // A different mode cancels the running flow first.
    void selectMode(PairMode mode);
    // Sends SIGTERM to the running helper without waiting, forgets it and
    // returns to idle; the mode stays.
    void cancel();
    // A "kivonimbo-pair://" link or pasted helper command starts cloud
    // auto-pairing; a "kivotazu-pair://" link starts QR handoff.
    void start(const QString& text);
    void startKivoTazu(const KivoTazuRequest& request);
    // A bare pasted token (trimmed; blank counts as none).
    void startKivoTazu(const std::optional<QString>& sdkToken);
    // A link of one of the app's schemes was opened that names nothing to
    // start: while no helper runs, the flow fails with the message for input
    // that cannot be used; the mode stays.
    void rejectLink();

  signals:
    void modeChanged(PairMode mode);
    void stageChanged(const PairStage& stage);
    void bleWaiting20SChanged(bool waiting);
    void deviceNameChanged(const QString& name);
    // The current helper's final report has been applied: the run ended in
    // `stage` (connected, kivoTazuReady or failed) by itself, not by cancel().
    void runFinished(const PairStage& stage);
    // A helper started by this model has exited and its output has been read,
    // also one that was cancelled or replaced. Lets the app shell give a
    // terminated helper time to clean up before quitting.
    void helperExited();

  private:
    void launch(PairMode mode, std::unique_ptr<QProcess> process, QByteArray input);
    void applyReport(HelperRun* run, const PairStage& stage, bool finished);
    void applyBLEWaiting20S(HelperRun* run);
    void applyDeviceName(HelperRun* run, const QString& name);
    // Input that starts nothing: fails with `text` unless a helper runs.
    void failInput(const char* text, std::optional<PairMode> mode = std::nullopt);
    void detachCurrent();
    void setMode(PairMode mode);
    void setStage(const PairStage& stage);
    void setBleWaiting20S(bool waiting);
    void setDeviceName(const QString& name);

    PairMode mode_ = PairMode::kivoNimbo;
    PairStage stage_;
    bool bleWaiting20S_ = false;
    HelperRun* current_ = nullptr;
    QString backendHost_;
    QString deviceName_;
    QString executable_;
    Clock clock_;
};
