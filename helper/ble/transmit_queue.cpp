#include "ble/transmit_queue.h"

#include <algorithm>
#include <vector>

#include "core/chunk_framing.h"
#include "core/pairing_error.h"

namespace {

constexpr double kPacingSeconds = 0.05;
// ATT MTU assumed before a phone subscribes, and the bounds a phone's is held to.
constexpr int kMTUWithoutCentral = 161;
constexpr int kMinMTU = 23;
constexpr int kMaxMTU = 185;
constexpr int kATTOverhead = 3;
// Values kept for a phone that has not subscribed yet; more is for nobody.
constexpr std::size_t kMaxQueuedWithoutCentral = 256;

}  // namespace

KivoTransmitQueue::KivoTransmitQueue(MainQueue& queue, Peripheral& peripheral)
    : mainQueue_(queue), peripheral_(peripheral) {}

KivoTransmitQueue::~KivoTransmitQueue() {
    cancelWork(timer_);
}

void KivoTransmitQueue::setCharacteristic(std::string uuid) {
    characteristic_ = std::move(uuid);
}

void KivoTransmitQueue::setOnDrained(std::function<void()> onDrained) {
    onDrained_ = std::move(onDrained);
}

void KivoTransmitQueue::clear() {
    cancelWork(timer_);
    sending_ = false;
    queue_.clear();
    lastValue_.clear();
}

bool KivoTransmitQueue::subscribe(const Central& central) {
    const bool newcomer = !central_ || central_->id != central.id;
    if (newcomer)
        clear();
    central_ = central;
    return newcomer;
}

void KivoTransmitQueue::unsubscribe() {
    clear();
    central_.reset();
}

void KivoTransmitQueue::respondToRead(const ReadRequest& request) {
    if (request.offset < 0 || static_cast<std::size_t>(request.offset) > lastValue_.size()) {
        peripheral_.respond(request.id, AttResult::invalidOffset);
        return;
    }
    peripheral_.respond(request.id, AttResult::success,
                        Bytes(lastValue_.begin() + request.offset, lastValue_.end()));
}

void KivoTransmitQueue::readyToUpdate() {
    if (!timer_ && !queue_.empty())
        drain();
}

void KivoTransmitQueue::enqueueChunked(const Bytes& message) {
    int mtu = kMTUWithoutCentral;
    if (central_) {
        // Clamped before the addition so that no reported length can overflow.
        mtu = std::clamp(central_->maximumUpdateValueLength, 0, kMaxMTU) + kATTOverhead;
    }
    mtu = std::clamp(mtu, kMinMTU, kMaxMTU);
    std::vector<Bytes> chunks;
    try {
        chunks = KivoBLEFraming::encodeChunks(message, mtu);
    } catch (const KivoPairingError&) {
        return;  // more than 255 chunks: nothing sensible can be sent
    }
    if (!roomWithoutCentral(chunks.size()))
        return;
    for (Bytes& chunk : chunks) queue_.push_back(std::move(chunk));
    if (!sending_)
        drain();
}

bool KivoTransmitQueue::roomWithoutCentral(std::size_t values) const {
    return central_.has_value() || queue_.size() + values <= kMaxQueuedWithoutCentral;
}

void KivoTransmitQueue::enqueueBare(const Bytes& value) {
    if (!roomWithoutCentral(1))
        return;
    queue_.push_back(value);
    if (!sending_)
        drain();
}

void KivoTransmitQueue::drain() {
    cancelWork(timer_);
    if (queue_.empty() || !central_ || !characteristic_) {
        sending_ = false;
        return;
    }
    lastValue_ = queue_.front();
    if (!peripheral_.updateValue(lastValue_, *characteristic_, *central_)) {
        // The stack's queue is full; readiness brings us back with the same value.
        sending_ = true;
        return;
    }
    queue_.pop_front();
    if (!queue_.empty()) {
        sending_ = true;
        timer_ = mainQueue_.schedule(kPacingSeconds,
                                     weakly(std::weak_ptr<KivoTransmitQueue*>(self_),
                                            [](KivoTransmitQueue* self) { self->onTimer(); }));
        return;
    }
    sending_ = false;
    if (onDrained_)
        onDrained_();
}

void KivoTransmitQueue::onTimer() {
    timer_.reset();
    drain();
}
