#include "model/helper_output.h"

#include "model/device_name.h"
#include "model/pair_advice.h"
#include "model/pair_texts.h"

namespace HelperOutput {

namespace {

const QString waiting20S = QStringLiteral("BLE_WAITING_20S");
const QString pairedPrefix = QStringLiteral("BLE pairing succeeded.");
const QString errorPrefix = QStringLiteral("ERROR:");
const QString payloadPrefix = QStringLiteral("KIVOTAZU_QR_JSON=");

}  // namespace

std::optional<Event> eventOf(PairMode mode, const QString& line, bool truncated) {
    using Kind = Event::Kind;
    if (const auto name = KivoDeviceName::fromReadyLine(line)) {
        QString shown = KivoDeviceName::shown(*name);
        return Event{Kind::ready, shown.isEmpty() ? KivoDeviceName::defaultName() : shown};
    }
    if (line == waiting20S) {
        return Event{Kind::bleWaiting20S, {}};
    }
    if (line.startsWith(errorPrefix)) {
        return Event{Kind::error, PairAdvice::recovery(line)};
    }
    if (mode == PairMode::kivoNimbo) {
        if (line.startsWith(pairedPrefix)) {
            return Event{Kind::paired, {}};
        }
        return std::nullopt;
    }
    if (line.startsWith(payloadPrefix)) {
        // A cut payload is broken JSON: never hand it on as a QR code.
        if (truncated) {
            return Event{Kind::payloadRefused, {}};
        }
        QString rest = line.mid(payloadPrefix.size());
        if (rest.isEmpty()) {
            return std::nullopt;
        }
        return Event{Kind::payload, std::move(rest)};
    }
    return std::nullopt;
}

Reader::Reader(PairMode mode)
    : mode_(mode),
      failureMessage_(QString::fromUtf8(mode == PairMode::kivoNimbo
                                            ? PairTexts::cloudDefaultFailure
                                            : PairTexts::kivoTazuDefaultFailure)) {}

void Reader::feed(QByteArrayView bytes, const Sink& sink) {
    splitter_.feed(bytes,
                   [&](const QString& line, bool truncated) { take(line, truncated, sink); });
}

void Reader::finish(const Sink& sink) {
    splitter_.finish([&](const QString& line, bool truncated) { take(line, truncated, sink); });
}

void Reader::take(const QString& line, bool truncated, const Sink& sink) {
    const auto event = eventOf(mode_, line, truncated);
    if (!event) {
        return;
    }
    switch (event->kind) {
        case Event::Kind::error:
            failureMessage_ = event->text;
            break;
        case Event::Kind::payload:
            payload_ = event->text;
            break;
        case Event::Kind::payloadRefused:
            payload_.reset();
            break;
        default:
            break;
    }
    sink(*event);
}

PairStage Reader::finalStage(bool succeeded) const {
    if (succeeded && mode_ == PairMode::kivoNimbo) {
        return PairStage::connected();
    }
    if (succeeded && payload_ && !payload_->isEmpty()) {
        return PairStage::kivoTazuReady(*payload_);
    }
    return PairStage::failed(failureMessage_);
}

}  // namespace HelperOutput
