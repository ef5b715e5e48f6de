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

// The values on their way to the subscribed phone: chunked for its MTU, one
// notification per 0.05 s, held while the stack refuses and resumed on its
// readiness. The last value sent answers reads of the characteristic.
class KivoTransmitQueue {
  public:
    KivoTransmitQueue(MainQueue& queue, Peripheral& peripheral);
    ~KivoTransmitQueue();
    KivoTransmitQueue(const KivoTransmitQueue&) = delete;
    KivoTransmitQueue& operator=(const KivoTransmitQueue&) = delete;

    // The characteristic values go out on; nothing is sent before it is known.
    void setCharacteristic(std::string uuid);
    // Runs whenever the last queued value has gone out.
    void setOnDrained(std::function<void()> onDrained);

    // A phone subscribed. True when it is not the one values were queued for:
    // what was queued then is dropped, as the newcomer would read it as the
    // start of its own answers.
    bool subscribe(const Central& central);
    // The phone left: everything queued for it is dropped.
    void unsubscribe();
    const std::optional<Central>& central() const { return central_; }

    void enqueueChunked(const Bytes& message);
    void enqueueBare(const Bytes& value);
    // The stack has room again.
    void readyToUpdate();
    void respondToRead(const ReadRequest& request);

    std::size_t size() const { return queue_.size(); }
    bool empty() const { return queue_.empty(); }
    bool sending() const { return sending_; }
    bool timerPending() const { return timer_.has_value(); }
    const Bytes& lastValue() const { return lastValue_; }

  private:
    void drain();
    void onTimer();
    void clear();
    // Whether values more may be queued: unlimited for a subscribed phone, a
    // bounded number while nobody is subscribed.
    bool roomWithoutCentral(std::size_t values) const;

    MainQueue& mainQueue_;
    Peripheral& peripheral_;
    std::optional<std::string> characteristic_;
    std::optional<Central> central_;
    std::function<void()> onDrained_;
    std::deque<Bytes> queue_;
    std::optional<WorkHandle> timer_;
    bool sending_ = false;
    Bytes lastValue_;
    // Timers hold it weakly: they do nothing once the queue is gone.
    std::shared_ptr<KivoTransmitQueue*> self_ = std::make_shared<KivoTransmitQueue*>(this);
};
