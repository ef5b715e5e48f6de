#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/peripheral.h"

// What the BlueZ objects of one peripheral share: the loop, the bus, the
// events, bluetoothd's name and adapter, and the phones bluetoothd knows.
namespace BlueZNames {
inline constexpr const char* service = "org.bluez";
inline constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* adapter = "org.bluez.Adapter1";
inline constexpr const char* device = "org.bluez.Device1";
inline constexpr const char* gattManager = "org.bluez.GattManager1";
inline constexpr const char* advertisingManager = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* gattService = "org.bluez.GattService1";
inline constexpr const char* gattCharacteristic = "org.bluez.GattCharacteristic1";
inline constexpr const char* advertisement = "org.bluez.LEAdvertisement1";
inline constexpr const char* objectRoot = "/kivoseltra";
}  // namespace BlueZNames

// A phone as Device1 describes it.
struct BlueZDevice {
    bool connected = false;
    bool paired = false;
    bool bonded = false;
};

struct BlueZContext {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    PeripheralEvents* events = nullptr;
    std::string adapterPath;
    // bluetoothd's unique bus name: the only caller our exported methods answer.
    std::string bluezOwner;
    std::map<std::string, BlueZDevice> devices;
    std::function<void(std::function<void()>)> defer;
    std::uint64_t nextRequestId = 1;
    unsigned nextObjectNumber = 1;

    bool ready() const { return bus != nullptr && !adapterPath.empty(); }
    // Method calls reach us from whoever on the bus knows our object paths;
    // only bluetoothd's own connection speaks for the phone.
    bool fromBluetoothd(sd_bus_message* m) const;
    // A connected phone that bluetoothd keeps a bond with (Bonded, not merely
    // Paired: a pairing without a bond keeps nothing): its subscriptions
    // outlive its disconnects.
    bool connectedAndBonded(const std::string& path) const;
    bool connected(const std::string& path) const;
};

int refuseCaller(sd_bus_message* m);
std::string describeError(const sd_bus_error* error);
// The failure a method reply carries, or none when the call succeeded.
std::optional<std::string> replyFailure(sd_bus_message* reply);
int appendStrings(sd_bus_message* m, const std::vector<std::string>& strings);
