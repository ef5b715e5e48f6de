#include "model/helper_run.h"

#include <QFileInfo>
#include <chrono>

namespace {

// Bounds the wait for fork and exec only; the helper itself runs on.
constexpr int startTimeoutMs = 30000;

}  // namespace

HelperRun::HelperRun(PairMode mode, std::unique_ptr<QProcess> process, Clock clock)
    : process_(process.release()), clock_(std::move(clock)), output_(mode) {
    process_->setParent(this);
    connect(process_, &QProcess::readyReadStandardOutput, this, &HelperRun::readAvailable);
    connect(process_, &QProcess::finished, this, &HelperRun::handleFinished);
}
bool HelperRun::launch(const QByteArray& input) {
    const QFileInfo program(process_->program());
    if (!program.isFile() || !program.isExecutable()) {
        abandon();
        return false;
    }
    process_->start(QIODevice::ReadWrite);
    if (!process_->waitForStarted(startTimeoutMs)) {
        terminate();
        return false;
    }
    // The helper reads its standard input to end of file: exactly these bytes.
    if (process_->write(input) != input.size()) {
        terminate();
        return false;
    }
    process_->closeWriteChannel();
    return true;
}

void HelperRun::abandon() {
    reporting_ = false;
    freeWhenDone();
}

void HelperRun::terminate() {
    reporting_ = false;
    if (!finished_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
    }
    freeWhenDone();
}

void HelperRun::freeWhenDone() {
    // Once finished, handleFinished has already scheduled the deletion; while
    // the process runs, handleFinished will.
    if (!finished_ && process_->state() == QProcess::NotRunning) {
        finished_ = true;
        deleteLater();
    }
}

void HelperRun::readAvailable() {
    output_.feed(process_->readAll(), [this](const HelperOutput::Event& event) { report(event); });
}

void HelperRun::handleFinished(int exitCode, QProcess::ExitStatus status) {
    if (finished_) {
        return;
    }
    finished_ = true;
    readAvailable();
    output_.finish([this](const HelperOutput::Event& event) { report(event); });

    const PairStage stage = output_.finalStage(status == QProcess::NormalExit && exitCode == 0);
    if (reporting_) {
        emit stageReported(stage, true);
    }
    emit exited();
    deleteLater();
}

void HelperRun::report(const HelperOutput::Event& event) {
    if (!reporting_) {
        return;
    }
    using Kind = HelperOutput::Event::Kind;
    switch (event.kind) {
        case Kind::ready:
            emit deviceNameReported(event.text);
            emit stageReported(PairStage::waiting(clock_() + std::chrono::seconds(600)), false);
            break;
        case Kind::bleWaiting20S:
            emit bleWaiting20SReported();
            break;
        case Kind::paired:
            emit stageReported(PairStage::submitting(), false);
            break;
        case Kind::error:
        case Kind::payload:
        case Kind::payloadRefused:
            break;  // kept by the reader for the final stage
    }
}
