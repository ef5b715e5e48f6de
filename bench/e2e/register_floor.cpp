// kivo-bench-register: the least the helper's Bluetooth start costs: the BlueZ
// backend alone on an sd-event loop, from its start to "advertising started"
// (the power state read, the GATT application and the advertisement
// registered), with the helper's service and name. Against kivo-ble-sim, on
// the bus DBUS_SYSTEM_BUS_ADDRESS names.
//
//   kivo-bench-register
//
// Prints "registration_ms <milliseconds>".
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/constants.h"
#include "platform/bluez_peripheral.h"
#include "platform/sd_event_main_queue.h"

namespace {

// Walks the peripheral through its start as a chain of callbacks, each step begun by the one
// before: powered on adds the service, service added starts advertising, and advertising started
// stops the queue with 0. An error or an unusable adapter stops it with 1 instead. That stop value
// is what main gets back from the run loop, and it decides whether a time is printed. The object
// only borrows the peripheral and the queue, so both must outlive it.
class Registration final : public PeripheralEvents {
  public:
    Registration(Peripheral& peripheral, MainQueue& queue)
        : peripheral_(peripheral), queue_(queue) {}

    void peripheralDidUpdateState(PeripheralState state) override {
        // added_ lets a repeated powered-on report pass without registering the service twice.
        // States named in neither branch are ignored and the loop keeps waiting.
        if (state == PeripheralState::poweredOn && !added_) {
            added_ = true;
            GattServiceSpec service;
            service.uuid = KivoPindoConstants::serviceUUID;
            service.characteristics.push_back(
                {KivoPindoConstants::rxUUID,
                 GattProperty::write | GattProperty::writeWithoutResponse, false, true});
            service.characteristics.push_back({KivoPindoConstants::txUUID,
                                               GattProperty::read | GattProperty::notify, true,
                                               false});
            // Clears whatever services the peripheral holds, so that the one added next is the
            // only one.
            peripheral_.removeAllServices();
            peripheral_.addService(service);
        } else if (state == PeripheralState::unsupported ||
                   state == PeripheralState::unauthorized || state == PeripheralState::poweredOff) {
            fail("no powered adapter");
        }
    }
    void peripheralDidAddService(const std::optional<std::string>& error) override {
        if (error)
            return fail(*error);
        peripheral_.startAdvertising(KivoPindoConstants::bleLocalName,
                                     KivoPindoConstants::serviceUUID);
    }
    void peripheralDidStartAdvertising(const std::optional<std::string>& error) override {
        if (error)
            return fail(*error);
        queue_.stop(0);
    }
    // No central takes part in the measurement, so the remaining events have nothing to do.
    void centralDidSubscribe(const Central&) override {}
    void centralDidUnsubscribe(const Central&) override {}
    void didReceiveRead(const ReadRequest&) override {}
    void didReceiveWrites(const std::vector<WriteRequest>&) override {}
    void readyToUpdateSubscribers() override {}

  private:
    // Only asks the loop to stop; control returns to the caller, which is why the callbacks return
    // right after it.
    void fail(const std::string& why) {
        std::fprintf(stderr, "kivo-bench-register: %s\n", why.c_str());
        queue_.stop(1);
    }
    Peripheral& peripheral_;
    MainQueue& queue_;
    bool added_ = false;
};

}  // namespace

int main() {
    // Declared first because the peripheral is built on its event loop, and so destroyed last.
    SdEventMainQueue queue;
    // Taken after the queue is made but before the peripheral is, so the backend's construction
    // counts.
    const auto start = std::chrono::steady_clock::now();
    BlueZPeripheral peripheral(queue.event());
    Registration registration(peripheral, queue);
    peripheral.start(registration);
    // Blocks here while the callbacks run, until one of them calls stop.
    const int status = queue.run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (status == 0)
        std::printf("registration_ms %.2f\n", took.count());
    return status;
}
