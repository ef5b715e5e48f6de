#include "model/helper_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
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
    // The helper reads its standard input to end of file: exactly these bytes.
    // They go into a pipe of our own before the start, and its write end is
    // closed: the kernel holds them for the helper, not a write buffer of
    // QProcess that would keep a copy for as long as the process object lives.
    const int reader = inputPipe(input);
    if (reader < 0) {
        abandon();
        return false;
    }
    const auto modifier = process_->childProcessModifier();
    process_->setChildProcessModifier([modifier, reader] {
        if (modifier) {
            modifier();
        }
        if (::dup2(reader, STDIN_FILENO) < 0) {
            ::_exit(127);
        }
    });
    process_->setInputChannelMode(QProcess::ForwardedInputChannel);
    process_->start(QIODevice::ReadOnly);
    const bool started = process_->waitForStarted(startTimeoutMs);
    ::close(reader);
    if (!started) {
        terminate();
        return false;
    }
    return true;
}

int HelperRun::inputPipe(const QByteArray& input) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // Nobody reads yet: what does not fit at once fails instead of blocking.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    qsizetype done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(ends[1], input.constData() + done,
                                  static_cast<std::size_t>(input.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    ::close(ends[1]);
    if (done != input.size()) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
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
