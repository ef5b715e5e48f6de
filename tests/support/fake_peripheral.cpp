/*
 * Plays the Bluetooth stack in memory: calls from the code under test are recorded, and calls from
 * a test become events on the object given to start. Results of adding a service or advertising
 * are posted to the queue, while state, subscription, read and write events are delivered inside
 * the test's own call. Events pass through require, so raising one before start throws instead of
 * using a null pointer.
 */
#include "support/fake_peripheral.h"

#include <algorithm>
#include <stdexcept>

#include "core/constants.h"

namespace {

PeripheralEvents& require(PeripheralEvents* events) {
    if (events == nullptr)
        throw std::logic_error("FakePeripheral used before start()");
    return *events;
}

}  // namespace

void FakePeripheral::start(PeripheralEvents& events) {
    if (events_ != nullptr)
        throw std::logic_error("FakePeripheral started twice");
    events_ = &events;
}

void FakePeripheral::removeAllServices() {
    ++removeAllServicesCalls_;
    // Advertising ends here too, without counting as a stopAdvertising call.
    services_.clear();
    advertising_ = false;
}

void FakePeripheral::addService(const GattServiceSpec& service) {
    services_.push_back(service);
    // The error is copied now, so a test that changes addServiceError later does not alter a
    // result already posted.
    PeripheralEvents* events = events_;
    auto error = addServiceError;
    queue_.post([events, error] { require(events).peripheralDidAddService(error); });
}

void FakePeripheral::startAdvertising(const std::string& localName,
                                      const std::string& serviceUUID) {
    ++startAdvertisingCalls_;
    advertisedName_ = localName;
    advertisedServiceUUID_ = serviceUUID;
    advertising_ = !advertisingError.has_value();
    PeripheralEvents* events = events_;
    auto error = advertisingError;
    queue_.post([events, error] { require(events).peripheralDidStartAdvertising(error); });
}

void FakePeripheral::stopAdvertising() {
    ++stopAdvertisingCalls_;
    advertising_ = false;
}

bool FakePeripheral::updateValue(const Bytes& value, const std::string& characteristicUUID,
                                 const Central& central) {
    Notification offer{queue_.now(), central.id, characteristicUUID, value};
    // Recorded before the decision, so refusals can be counted by difference: after refuseNext(2),
    // three offers leave one notification and a refusedCount of 2.
    offers_.push_back(offer);
    // Refusals made here do not use up refuseNext_.
    if (refusing_)
        return false;
    if (refuseNext_ > 0) {
        --refuseNext_;
        return false;
    }
    notifications_.push_back(std::move(offer));
    return true;
}

void FakePeripheral::respond(RequestId request, AttResult result, const Bytes& value) {
    answers_.push_back({queue_.now(), request, result, value});
}

void FakePeripheral::adoptHiddenSubscription(const Central& central) {
    adoptionsAsked_.push_back(central.id);
    const auto it = std::find(hidden_.begin(), hidden_.end(), central.id);
    if (it == hidden_.end())
        return;
    // Removed before the event, so asking again, even from inside the callback, does not subscribe
    // the central twice.
    hidden_.erase(it);
    require(events_).centralDidSubscribe(central);
}

void FakePeripheral::reportState(PeripheralState state) {
    // Stored first, so a handler that calls state() sees the new value.
    state_ = state;
    require(events_).peripheralDidUpdateState(state);
}

void FakePeripheral::signalReady() {
    // Refusing ends before the event, so values sent again from inside the callback are accepted.
    refusing_ = false;
    refuseNext_ = 0;
    require(events_).readyToUpdateSubscribers();
}

Central FakePeripheral::subscribe(const std::string& id, int maximumUpdateValueLength) {
    Central central{id, maximumUpdateValueLength};
    require(events_).centralDidSubscribe(central);
    return central;
}

void FakePeripheral::unsubscribe(const Central& central) {
    require(events_).centralDidUnsubscribe(central);
}

RequestId FakePeripheral::write(const Central& central, const Bytes& value, int offset) {
    return writeBatch(central, {WritePart{offset, value}});
}

// Ids are consecutive: three parts starting at 5 get 5, 6 and 7, and 5 is returned. An empty batch
// returns 0, which no request has because ids start at 1.
RequestId FakePeripheral::writeBatch(const Central& central, const std::vector<WritePart>& parts) {
    std::vector<WriteRequest> requests;
    for (const WritePart& part : parts) {
        requests.push_back(
            {nextRequest_++, central, KivoPindoConstants::rxUUID, part.offset, part.value});
    }
    require(events_).didReceiveWrites(requests);
    return requests.empty() ? 0 : requests.front().id;
}

void FakePeripheral::writeNothing() {
    require(events_).didReceiveWrites({});
}

std::optional<FakePeripheral::Answer> FakePeripheral::read(const Central& central, int offset) {
    const RequestId id = nextRequest_++;
    require(events_).didReceiveRead({id, central, KivoPindoConstants::txUUID, offset});
    // Finds only an answer given before didReceiveRead returned; a later one still appears in
    // answers().
    return answerFor(id);
}

std::vector<FakePeripheral::Notification> FakePeripheral::notificationsTo(
    const std::string& centralId) const {
    std::vector<Notification> out;
    std::copy_if(notifications_.begin(), notifications_.end(), std::back_inserter(out),
                 [&](const Notification& n) { return n.centralId == centralId; });
    return out;
}

// With several answers to one request the first is returned; answerCount shows the repeats.
std::optional<FakePeripheral::Answer> FakePeripheral::answerFor(RequestId request) const {
    for (const Answer& answer : answers_) {
        if (answer.request == request)
            return answer;
    }
    return std::nullopt;
}

int FakePeripheral::answerCount(RequestId request) const {
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(),
                                          [&](const Answer& a) { return a.request == request; }));
}
