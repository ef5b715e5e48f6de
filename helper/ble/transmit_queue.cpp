#include "ble/transmit_queue.h"

#include <algorithm>
#include <vector>

#include "core/chunk_framing.h"
#include "core/pairing_error.h"

namespace {

constexpr double kPacingSeconds = 0.05;
// ATT MTU assumed before any phone is known, and the bounds a phone's is held to.
constexpr int kMTUWithoutCentral = 161;
constexpr int kMinMTU = 23;
constexpr int kMaxMTU = 185;
constexpr int kATTOverhead = 3;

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

void KivoTransmitQueue::setOnOverflow(std::function<void()> onOverflow) {
    onOverflow_ = std::move(onOverflow);
}

void KivoTransmitQueue::clear() {
    cancelWork(timer_);
    sending_ = false;
    queue_.clear();
    bytes_ = 0;
    lastValue_.clear();
}

void KivoTransmitQueue::setRecipient(const std::optional<Central>& central, bool subscribed) {
    const bool other = !central || !recipient_ || recipient_->id != central->id;
    if (other) {
        clear();
        closed_ = false;
    }
    recipient_ = central;
    subscribed_ = central.has_value() && subscribed;
    // What waited for this phone goes out once it listens.
    if (subscribed_ && !sending_ && !queue_.empty())
        drain();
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
    if (recipient_) {
        // Clamped before the addition so that no reported length can overflow.
        mtu = std::clamp(recipient_->maximumUpdateValueLength, 0, kMaxMTU) + kATTOverhead;
    }
    mtu = std::clamp(mtu, kMinMTU, kMaxMTU);
    std::vector<Bytes> chunks;
    try {
        chunks = KivoBLEFraming::encodeChunks(message, mtu);
    } catch (const KivoPairingError&) {
        return;  // more than 255 chunks: nothing sensible can be sent
    }
    append(std::deque<Bytes>(std::make_move_iterator(chunks.begin()),
                             std::make_move_iterator(chunks.end())));
}

void KivoTransmitQueue::enqueueBare(const Bytes& value) {
    append(std::deque<Bytes>{value});
}

void KivoTransmitQueue::append(std::deque<Bytes> values) {
    if (closed_)
        return;
    std::size_t bytes = 0;
    for (const Bytes& value : values) bytes += value.size();
    if (queue_.size() + values.size() > kMaxValues || bytes_ + bytes > kMaxBytes) {
        // A phone that takes nothing while it keeps asking would grow the
        // queue without end; it loses its answers instead.
        clear();
        closed_ = true;
        if (onOverflow_)
            onOverflow_();
        return;
    }
    bytes_ += bytes;
    for (Bytes& value : values) queue_.push_back(std::move(value));
    if (!sending_)
        drain();
}

void KivoTransmitQueue::drain() {
    cancelWork(timer_);
    if (queue_.empty() || !deliverable() || !characteristic_) {
        sending_ = false;
        return;
    }
    lastValue_ = queue_.front();
    if (!peripheral_.updateValue(lastValue_, *characteristic_, *recipient_)) {
        // The stack's queue is full; readiness brings us back with the same value.
        sending_ = true;
        return;
    }
    bytes_ -= queue_.front().size();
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
