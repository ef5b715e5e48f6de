#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/bluez_context.h"
#include "platform/bluez_sdbus.h"

// bluetoothd's side as we follow it: who owns org.bluez, the first adapter with
// GattManager1 and LEAdvertisingManager1 and its Powered state, and the phones
// (Device1: Connected, Paired, Bonded).
class BlueZAdapter {
  public:
    struct Callbacks {
        std::function<void(PeripheralState)> stateChanged;
        // The adapter or bluetoothd went away: registrations are gone with it.
        std::function<void()> adapterLost;
        std::function<void(const std::string& devicePath)> deviceDisconnected;
        // A phone's link came up (Connected went true).
        std::function<void()> deviceConnected;
    };

    BlueZAdapter(BlueZContext& context, Callbacks callbacks);
    BlueZAdapter(const BlueZAdapter&) = delete;
    BlueZAdapter& operator=(const BlueZAdapter&) = delete;

    // Follows bluetoothd's signals and asks it for its objects.
    void start();
    PeripheralState state() const { return state_; }
    void setState(PeripheralState state);

  private:
    static int onManagedObjects(sd_bus_message*, void*, sd_bus_error*);
    static int onPropertiesChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onInterfacesAdded(sd_bus_message*, void*, sd_bus_error*);
    static int onInterfacesRemoved(sd_bus_message*, void*, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onDisconnected(sd_bus_message*, void*, sd_bus_error*);

    void addMatch(const char* match, sd_bus_message_handler_t handler);
    void discover();
    void forget(PeripheralState state);
    void deviceChanged(const std::string& path, bool wasConnected, bool hasConnected,
                       bool connected);

    BlueZContext& context_;
    Callbacks callbacks_;
    PeripheralState state_ = PeripheralState::unknown;
    std::vector<SdBusSlotPtr> slots_;
    SdBusSlotPtr discovery_;
};
