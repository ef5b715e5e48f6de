#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluez_context.h"
#include "platform/bluez_sdbus.h"

// Our LEAdvertisement1 object and its registration with LEAdvertisingManager1.
class BlueZAdvertisement {
  public:
    // bluetoothd's answer to the registration: none on success, else its description.
    using Answer = std::function<void(const std::optional<std::string>& failure)>;

    BlueZAdvertisement(BlueZContext& context, std::string localName, std::string serviceUUID,
                       Answer answer);
    BlueZAdvertisement(const BlueZAdvertisement&) = delete;
    BlueZAdvertisement& operator=(const BlueZAdvertisement&) = delete;

    // Exports the object and asks bluetoothd to advertise it; answered through
    // the Answer. A negative errno when nothing was sent.
    int start();
    // Withdraws it, also while the registration is pending; no answer follows.
    void unregister();
    // bluetoothd no longer holds it (the adapter or bluetoothd went away).
    void forget() { registered_ = false; }

  private:
    static const sd_bus_vtable kVTable[];
    static int getProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*,
                           sd_bus_error*);
    static int onRelease(sd_bus_message*, void*, sd_bus_error*);
    static int onRegistered(sd_bus_message*, void*, sd_bus_error*);

    BlueZContext& context_;
    std::string path_;
    std::string localName_;
    std::vector<std::string> serviceUUIDs_;
    Answer answer_;
    SdBusSlotPtr object_;
    SdBusSlotPtr registration_;
    bool registered_ = false;
};
