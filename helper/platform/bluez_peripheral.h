#pragma once

#include <memory>
#include <string>

#include "ble/peripheral.h"

typedef struct sd_event sd_event;

// The Bluetooth LE peripheral role through BlueZ (bluetoothd) on the system bus.
// The sd-bus connection is attached to the given sd-event loop (the main queue),
// so every event arrives there. DBUS_SYSTEM_BUS_ADDRESS selects another bus.
class BlueZPeripheral : public Peripheral {
  public:
    explicit BlueZPeripheral(sd_event* event);
    ~BlueZPeripheral() override;
    BlueZPeripheral(const BlueZPeripheral&) = delete;
    BlueZPeripheral& operator=(const BlueZPeripheral&) = delete;

    void start(PeripheralEvents& events) override;
    PeripheralState state() const override;

    void removeAllServices() override;
    void addService(const GattServiceSpec& service) override;
    void startAdvertising(const std::string& localName, const std::string& serviceUUID) override;
    void stopAdvertising() override;

    bool updateValue(const Bytes& value, const std::string& characteristicUUID,
                     const Central& central) override;
    void respond(RequestId request, AttResult result, const Bytes& value = {}) override;
    void adoptHiddenSubscription(const Central& central) override;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
