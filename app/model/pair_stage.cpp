/*
 * Reads a stage through its kind: each payload accessor tests kind_ before it touches payload_, so
 * std::get meets the alternative that the matching factory stored and does not throw. The step
 * number and the busy answer come from the kind alone.
 */
#include "model/pair_stage.h"

#include <QTimeZone>

std::optional<PairStage::Deadline> PairStage::deadline() const {
    if (kind_ != Kind::waiting) {
        return std::nullopt;
    }
    return std::get<Deadline>(payload_);
}

QDateTime PairStage::deadlineDateTime() const {
    const auto when = deadline();
    if (!when) {
        return {};
    }
    // duration_cast cuts towards zero: a deadline 1.9996 s after the epoch becomes 1999 ms, not
    // 2000.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), QTimeZone::utc());
}

std::optional<QString> PairStage::qrPayload() const {
    if (kind_ != Kind::kivoTazuReady) {
        return std::nullopt;
    }
    return std::get<QString>(payload_);
}

std::optional<QString> PairStage::failureMessage() const {
    if (kind_ != Kind::failed) {
        return std::nullopt;
    }
    return std::get<QString>(payload_);
}

int PairStage::step() const {
    switch (kind_) {
        case Kind::idle:
        case Kind::failed:
            return 0;
        case Kind::authenticating:
            return 1;
        case Kind::waiting:
        case Kind::submitting:
            return 2;
        case Kind::connected:
        case Kind::kivoTazuReady:
            return 3;
    }
    return 0;
}

bool PairStage::isBusy() const {
    return kind_ == Kind::authenticating || kind_ == Kind::waiting || kind_ == Kind::submitting;
}
