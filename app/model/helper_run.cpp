#include "model/helper_run.h"

#include <QFileInfo>

#include "model/pair_advice.h"
#include "model/pair_texts.h"

namespace {

// Bounds the wait for fork and exec only; the helper itself runs on.
constexpr int startTimeoutMs = 30000;

const QString readyPrefix = QStringLiteral("READY ble_name=");
const QString waiting20S = QStringLiteral("BLE_WAITING_20S");
const QString pairedPrefix = QStringLiteral("BLE pairing succeeded.");
const QString errorPrefix = QStringLiteral("ERROR:");
const QString payloadPrefix = QStringLiteral("KIVOTAZU_QR_JSON=");

}  // namespace

HelperRun::HelperRun(PairMode mode, std::unique_ptr<QProcess> process, Clock clock)
    : mode_(mode), process_(process.release()), clock_(std::move(clock)) {
    process_->setParent(this);
    failureMessage_ =
        QString::fromUtf8(mode_ == PairMode::kivoNimbo ? PairTexts::cloudDefaultFailure
                                                       : PairTexts::kivoTazuDefaultFailure);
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
    const QByteArray bytes = process_->readAll();
    splitter_.feed(bytes,
                   [this](const QString& line, bool truncated) { consume(line, truncated); });
}

void HelperRun::handleFinished(int exitCode, QProcess::ExitStatus status) {
    if (finished_) {
        return;
    }
    finished_ = true;
    readAvailable();
    splitter_.finish([this](const QString& line, bool truncated) { consume(line, truncated); });

    // A helper ended by a signal fails whatever its status.
    const bool succeeded = status == QProcess::NormalExit && exitCode == 0;
    PairStage stage = PairStage::failed(failureMessage_);
    if (succeeded && mode_ == PairMode::kivoNimbo) {
        stage = PairStage::connected();
    } else if (succeeded && payload_ && !payload_->isEmpty()) {
        stage = PairStage::kivoTazuReady(*payload_);
    }
    if (reporting_) {
        emit stageReported(stage, true);
    }
    emit exited();
    deleteLater();
}

void HelperRun::consume(const QString& line, bool truncated) {
    if (mode_ == PairMode::kivoNimbo) {
        consumeCloud(line);
    } else {
        consumeKivoTazu(line, truncated);
    }
}

void HelperRun::consumeCloud(const QString& line) {
    if (line.startsWith(readyPrefix)) {
        reportWaiting();
    } else if (line == waiting20S) {
        if (reporting_) {
            emit bleWaiting20SReported();
        }
    } else if (line.startsWith(pairedPrefix)) {
        if (reporting_) {
            emit stageReported(PairStage::submitting(), false);
        }
    } else if (line.startsWith(errorPrefix)) {
        failureMessage_ = PairAdvice::recovery(line);
    }
}

void HelperRun::consumeKivoTazu(const QString& line, bool truncated) {
    if (line.startsWith(payloadPrefix)) {
        // A cut payload is broken JSON: never hand it on as a QR code.
        if (truncated) {
            payload_.reset();
            return;
        }
        const QString rest = line.mid(payloadPrefix.size());
        if (!rest.isEmpty()) {
            payload_ = rest;
        }
    } else if (line.startsWith(readyPrefix)) {
        reportWaiting();
    } else if (line == waiting20S) {
        if (reporting_) {
            emit bleWaiting20SReported();
        }
    } else if (line.startsWith(errorPrefix)) {
        failureMessage_ = PairAdvice::recovery(line);
    }
}

void HelperRun::reportWaiting() {
    if (reporting_) {
        emit stageReported(PairStage::waiting(clock_() + std::chrono::seconds(600)), false);
    }
}
