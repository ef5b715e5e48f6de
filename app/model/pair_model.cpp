#include "model/pair_model.h"

#include <QCoreApplication>
#include <QDir>

#include "model/device_name.h"
#include "model/helper_run.h"
#include "model/pair_texts.h"
#include "requests/pair_request.h"

namespace {

PairStage::Deadline systemNow() {
    return PairStage::Clock::now();
}

PairStage failedWith(const char* text) {
    return PairStage::failed(QString::fromUtf8(text));
}

}  // namespace

QString PairModel::defaultExecutable() {
    const QDir binDir(QCoreApplication::applicationDirPath());
    return QDir::cleanPath(
        binDir.filePath(QStringLiteral("../libexec/KivoNimboPair/kivoseltra-pair")));
}

PairModel::PairModel(QObject* parent) : PairModel(defaultExecutable(), parent) {}

PairModel::PairModel(QString executable, QObject* parent)
    : PairModel(std::move(executable), systemNow, parent) {}

PairModel::PairModel(QString executable, Clock clock, QObject* parent)
    : QObject(parent),
      deviceName_(KivoDeviceName::defaultName()),
      executable_(std::move(executable)),
      clock_(std::move(clock)) {}

PairModel::~PairModel() {
    if (current_ != nullptr) {
        current_->abandon();
        current_ = nullptr;
    }
}

void PairModel::selectMode(PairMode mode) {
    if (mode == mode_) {
        return;
    }
    cancel();
    setMode(mode);
}

void PairModel::cancel() {
    detachCurrent();
    backendHost_.clear();
    setDeviceName(KivoDeviceName::defaultName());
    setBleWaiting20S(false);
    setStage(PairStage::idle());
}

void PairModel::failInput(const char* text, std::optional<PairMode> mode) {
    if (current_ != nullptr) {
        return;
    }
    // Whatever a finished run named is not what this failure is about.
    backendHost_.clear();
    setDeviceName(KivoDeviceName::defaultName());
    if (mode) {
        setMode(*mode);
    }
    setStage(failedWith(text));
}

void PairModel::rejectLink() {
    failInput(PairTexts::invalidLinkOrCommand);
}

void PairModel::detachCurrent() {
    if (current_ == nullptr) {
        return;
    }
    HelperRun* run = current_;
    current_ = nullptr;
    run->terminate();
}

void PairModel::start(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.toLower().startsWith(QStringLiteral("kivotazu-pair://"))) {
        const auto request = KivoTazuRequest::fromUrlString(trimmed);
        if (!request) {
            failInput(PairTexts::invalidKivoTazuLink, PairMode::kivoTazu);
            return;
        }
        if (!request->sdkToken()) {
            return;
        }
        startKivoTazu(*request);
        return;
    }

    const auto request = PairRequest::from(trimmed);
    if (!request) {
        failInput(PairTexts::invalidLinkOrCommand);
        return;
    }
    cancel();
    setMode(PairMode::kivoNimbo);
    // Set before the stage, which the window draws at once.
    backendHost_ = request->host();
    setStage(PairStage::authenticating());
    launch(PairMode::kivoNimbo, request->helper(executable_), request->secretInput());
}

void PairModel::startKivoTazu(const KivoTazuRequest& request) {
    const auto& token = request.sdkToken();
    if (!token || !KivoTazuRequest::isValidSDKToken(*token)) {
        failInput(PairTexts::sdkTokenRequired, PairMode::kivoTazu);
        return;
    }
    cancel();
    setMode(PairMode::kivoTazu);
    setStage(PairStage::authenticating());
    launch(PairMode::kivoTazu, request.helper(executable_), request.tokenInput());
}

void PairModel::startKivoTazu(const std::optional<QString>& sdkToken) {
    std::optional<QString> token;
    if (sdkToken) {
        const QString trimmed = sdkToken->trimmed();
        if (!trimmed.isEmpty()) {
            token = trimmed;
        }
    }
    if (token && !KivoTazuRequest::isValidSDKToken(*token)) {
        failInput(PairTexts::sdkTokenMalformed, PairMode::kivoTazu);
        return;
    }
    // A blank or valid token always makes a request.
    startKivoTazu(*KivoTazuRequest::fromSdkToken(token));
}

void PairModel::launch(PairMode mode, std::unique_ptr<QProcess> process, QByteArray input) {
    auto* run = new HelperRun(mode, std::move(process), clock_);
    connect(
        run, &HelperRun::stageReported, this,
        [this, run](const PairStage& stage, bool finished) { applyReport(run, stage, finished); });
    connect(run, &HelperRun::bleWaiting20SReported, this, [this, run] { applyBLEWaiting20S(run); });
    connect(run, &HelperRun::deviceNameReported, this,
            [this, run](const QString& name) { applyDeviceName(run, name); });
    connect(run, &HelperRun::exited, this, &PairModel::helperExited);
    const bool launched = run->launch(input);
    input.fill('\0');
    if (!launched) {
        setStage(failedWith(PairTexts::helperUnavailable));
        return;
    }
    current_ = run;
}

void PairModel::applyReport(HelperRun* run, const PairStage& stage, bool finished) {
    // Reports of a cancelled or replaced helper count for nothing.
    if (current_ == nullptr || current_ != run) {
        return;
    }
    if (finished) {
        current_ = nullptr;
    }
    if (stage.kind() != PairStage::Kind::waiting) {
        setBleWaiting20S(false);
    }
    setStage(stage);
    if (finished) {
        emit runFinished(stage);
    }
}

void PairModel::applyDeviceName(HelperRun* run, const QString& name) {
    if (current_ == nullptr || current_ != run) {
        return;
    }
    setDeviceName(name);
}

void PairModel::applyBLEWaiting20S(HelperRun* run) {
    if (current_ == nullptr || current_ != run) {
        return;
    }
    setBleWaiting20S(true);
}

void PairModel::setMode(PairMode mode) {
    if (mode == mode_) {
        return;
    }
    mode_ = mode;
    emit modeChanged(mode_);
}

void PairModel::setStage(const PairStage& stage) {
    if (stage == stage_) {
        return;
    }
    stage_ = stage;
    emit stageChanged(stage_);
}

void PairModel::setDeviceName(const QString& name) {
    if (name == deviceName_) {
        return;
    }
    deviceName_ = name;
    emit deviceNameChanged(deviceName_);
}

void PairModel::setBleWaiting20S(bool waiting) {
    if (waiting == bleWaiting20S_) {
        return;
    }
    bleWaiting20S_ = waiting;
    emit bleWaiting20SChanged(bleWaiting20S_);
}
