#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/peripheral.h"
#include "core/main_queue.h"

// An in-process Bluetooth LE peripheral for tests. It records every operation
// the pairer asks for (services, advertising, notifications, answers) with the
// queue's time, lets a test play the platform (power states, registration
// results, refusals and readiness) and one or more centrals (subscriptions,
// write batches with offsets, reads).
class FakePeripheral final : public Peripheral {
  public:
    struct Notification {
        double time = 0;
        std::string centralId;
        std::string characteristicUUID;
        Bytes value;
    };
    struct Answer {
        double time = 0;
        RequestId request = 0;
        AttResult result = AttResult::success;
        Bytes value;
    };
    // One request of a write batch.
    struct WritePart {
        int offset = 0;
        std::optional<Bytes> value;
    };

    explicit FakePeripheral(MainQueue& queue) : queue_(queue) {}

    // Peripheral.
    void start(PeripheralEvents& events) override;
    PeripheralState state() const override { return state_; }
    void removeAllServices() override;
    void addService(const GattServiceSpec& service) override;
    void startAdvertising(const std::string& localName, const std::string& serviceUUID) override;
    void stopAdvertising() override;
    bool updateValue(const Bytes& value, const std::string& characteristicUUID,
                     const Central& central) override;
    void respond(RequestId request, AttResult result, const Bytes& value = {}) override;
    void adoptHiddenSubscription(const Central& central) override;

    // The platform. Registration is answered on the queue (as the real stack
    // answers asynchronously) with these results; nullopt is success.
    std::optional<std::string> addServiceError;
    std::optional<std::string> advertisingError;
    void reportState(PeripheralState state);
    // reportState(poweredOn); registration follows on the queue.
    void powerOn() { reportState(PeripheralState::poweredOn); }

    // Refusals: the next count notifications, or every one until signalReady().
    void refuseNext(int count) { refuseNext_ += count; }
    void refuseUntilReady() { refusing_ = true; }
    // Stops refusing and reports readiness to the pairer.
    void signalReady();

    // Centrals.
    Central subscribe(const std::string& id, int maximumUpdateValueLength);
    // A central the platform keeps subscribed without having said so: a
    // client hello from it adopts the subscription.
    void holdHiddenSubscription(const std::string& id) { hidden_.push_back(id); }
    // Centrals whose hidden subscription the pairer asked to adopt.
    const std::vector<std::string>& adoptionsAsked() const { return adoptionsAsked_; }
    void unsubscribe(const Central& central);
    // A batch of one write; returns its request id.
    RequestId write(const Central& central, const Bytes& value, int offset = 0);
    // A batch, answered through its first request, whose id is returned.
    RequestId writeBatch(const Central& central, const std::vector<WritePart>& parts);
    // An empty batch.
    void writeNothing();
    // A read; returns the answer the pairer gave (nullopt when it gave none).
    std::optional<Answer> read(const Central& central, int offset);

    // What was recorded.
    bool started() const { return events_ != nullptr; }
    int removeAllServicesCalls() const { return removeAllServicesCalls_; }
    const std::vector<GattServiceSpec>& addedServices() const { return services_; }
    bool advertising() const { return advertising_; }
    int startAdvertisingCalls() const { return startAdvertisingCalls_; }
    int stopAdvertisingCalls() const { return stopAdvertisingCalls_; }
    const std::string& advertisedName() const { return advertisedName_; }
    const std::string& advertisedServiceUUID() const { return advertisedServiceUUID_; }
    const std::vector<Notification>& notifications() const { return notifications_; }
    std::vector<Notification> notificationsTo(const std::string& centralId) const;
    // Every offer, the refused ones included.
    const std::vector<Notification>& offers() const { return offers_; }
    int refusedCount() const { return static_cast<int>(offers_.size() - notifications_.size()); }
    const std::vector<Answer>& answers() const { return answers_; }
    std::optional<Answer> answerFor(RequestId request) const;
    // Answers given to one request (a well-behaved pairer gives at most one).
    int answerCount(RequestId request) const;

  private:
    MainQueue& queue_;
    PeripheralEvents* events_ = nullptr;
    PeripheralState state_ = PeripheralState::unknown;
    int removeAllServicesCalls_ = 0;
    std::vector<GattServiceSpec> services_;
    bool advertising_ = false;
    int startAdvertisingCalls_ = 0;
    int stopAdvertisingCalls_ = 0;
    std::string advertisedName_;
    std::string advertisedServiceUUID_;
    int refuseNext_ = 0;
    bool refusing_ = false;
    RequestId nextRequest_ = 1;
    std::vector<Notification> notifications_;
    std::vector<Notification> offers_;
    std::vector<Answer> answers_;
    std::vector<std::string> hidden_;
    std::vector<std::string> adoptionsAsked_;
};
