#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "model/helper_output.h"
#include "model/pair_mode.h"
#include "model/pair_stage.h"

// One launched helper as PairModel sees it: hands the merged output to a
// HelperOutput::Reader, reports the stages its events stand for and, at the
// exit, the final stage. It owns its process and frees itself (deleteLater)
// only after that process has exited, so a running QProcess is never destroyed
// synchronously.
class HelperRun : public QObject {
    Q_OBJECT

  public:
    using Clock = std::function<PairStage::Deadline()>;

    HelperRun(PairMode mode, std::unique_ptr<QProcess> process, Clock clock);

    // Writes input into a pipe, closes its write end and starts the process
    // with the pipe as its standard input. False when the program is missing,
    // cannot be started or the input cannot be handed over; the run then
    // reports nothing and frees itself.
    bool launch(const QByteArray& input);
    // No further stage reports; the process keeps running and the run frees
    // itself once it has exited.
    void abandon();
    // abandon(), and ask the process to stop with SIGTERM (without waiting).
    void terminate();

  signals:
    void stageReported(const PairStage& stage, bool finished);
    // The name the helper advertises, reported just before the waiting stage.
    void deviceNameReported(const QString& name);
    void bleWaiting20SReported();
    // The process has exited and all its output has been read.
    void exited();

  private:
    // The read end of a new pipe that holds input and nothing more; -1 on failure.
    static int inputPipe(const QByteArray& input);
    void readAvailable();
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void report(const HelperOutput::Event& event);
    void freeWhenDone();

    QProcess* process_;  // child of this run
    Clock clock_;
    HelperOutput::Reader output_;
    bool reporting_ = true;
    bool finished_ = false;
};
