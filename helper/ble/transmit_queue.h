#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ble/peripheral.h"
#include "core/main_queue.h"
#include "core/secure_bytes.h"

// The values on their way to the phone being served: chunked for its MTU, one
// notification per 0.05 s, held while the stack refuses and resumed on its
// readiness. Values wait while their phone is not subscribed. The queue is
// capped in values and bytes; a phone that lets it fill loses what was queued
// and gets nothing more until it is reopened. The last value sent answers
// reads of the characteristic.
class KivoTransmitQueue {
  public:
    static constexpr std::size_t kMaxValues = 256;
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    KivoTransmitQueue(MainQueue& queue, Peripheral& peripheral);
    ~KivoTransmitQueue();
    KivoTransmitQueue(const KivoTransmitQueue&) = delete;
    KivoTransmitQueue& operator=(const KivoTransmitQueue&) = delete;

    // The characteristic values go out on; nothing is sent before it is known.
    void setCharacteristic(std::string uuid);
    // Runs whenever the last queued value has gone out.
    void setOnDrained(std::function<void()> onDrained);
    // Runs when a value did not fit; the queue is empty and closed by then.
    void setOnOverflow(std::function<void()> onOverflow);

    // Whom the values are for, and whether that phone is subscribed (values
    // are sent only then). Another phone than before drops what was queued,
    // as it would read it as the start of its own answers, and reopens.
    void setRecipient(const std::optional<Central>& central, bool subscribed);
    const std::optional<Central>& recipient() const { return recipient_; }
    bool deliverable() const { return recipient_.has_value() && subscribed_; }

    void enqueueChunked(const Bytes& message);
    void enqueueBare(const Bytes& value);
    // Takes values again after an overflow.
    void reopen() { closed_ = false; }
    bool closed() const { return closed_; }
    // The stack has room again.
    void readyToUpdate();
    void respondToRead(const ReadRequest& request);

    std::size_t size() const { return queue_.size(); }
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return queue_.empty(); }
    bool sending() const { return sending_; }
    bool timerPending() const { return timer_.has_value(); }
    const Bytes& lastValue() const { return lastValue_; }

  private:
    void drain();
    void onTimer();
    void clear();
    // Appends the values, or overflows when they do not fit.
    void append(std::deque<Bytes> values);

    MainQueue& mainQueue_;
    Peripheral& peripheral_;
    std::optional<std::string> characteristic_;
    std::optional<Central> recipient_;
    bool subscribed_ = false;
    bool closed_ = false;
    std::function<void()> onDrained_;
    std::function<void()> onOverflow_;
    std::deque<Bytes> queue_;
    std::size_t bytes_ = 0;
    std::optional<WorkHandle> timer_;
    bool sending_ = false;
    Bytes lastValue_;
    // Timers hold it weakly: they do nothing once the queue is gone.
    std::shared_ptr<KivoTransmitQueue*> self_ = std::make_shared<KivoTransmitQueue*>(this);
};
