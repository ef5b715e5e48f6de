#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluez_sdbus.h"

// org.bluez as bluetoothd 5.66 presents it to a GATT server: one adapter
// (/org/bluez/hci0) with GattManager1 and LEAdvertisingManager1, the callback
// dance on registration, and Device1 objects for the phones.
class FakeBlueZ {
  public:
    enum class AdapterMode { powered, off, none, noManagers, denied, noBlueZ };

    struct Options {
        AdapterMode adapter = AdapterMode::powered;
        // Error to answer RegisterAdvertisement / RegisterApplication with:
        // failed, already-exists, invalid-args, max (advertising only), or empty.
        std::string advertisingError;
        std::string applicationError;
    };

    struct Characteristic {
        std::string path;
        std::string uuid;
        std::vector<std::string> flags;
        bool notifyAcquired = false;  // has the NotifyAcquired property
        bool hasFlag(const std::string& flag) const;
    };
    struct Application {
        std::string owner;  // unique bus name of the application
        std::string root;
        std::string serviceUUID;
        bool primary = false;
        std::vector<Characteristic> characteristics;
        const Characteristic* find(const std::string& uuid) const;
    };
    struct Advertisement {
        std::string owner;
        std::string path;
        std::string type;
        std::string localName;
        std::vector<std::string> serviceUUIDs;
    };

    FakeBlueZ(sd_bus* bus, Options options);
    ~FakeBlueZ();
    FakeBlueZ(const FakeBlueZ&) = delete;
    FakeBlueZ& operator=(const FakeBlueZ&) = delete;

    const std::optional<Application>& application() const { return application_; }
    const std::optional<Advertisement>& advertisement() const { return advertisement_; }
    int advertisementsUnregistered() const { return advertisementsUnregistered_; }

    void setPowered(bool powered);

    // Phones. Paths are /org/bluez/hci0/dev_AA_BB_CC_DD_EE_0N.
    std::string addDevice(int number);
    void setConnected(const std::string& path, bool connected);
    void removeDevice(const std::string& path);

    static bool validUUID(const std::string& uuid);

  private:
    struct Device {
        FakeBlueZ* owner = nullptr;
        std::string path;
        std::string address;
        bool connected = true;
        SdBusSlotPtr object;
    };
    struct PendingRegistration {
        SdBusMessagePtr call;
        SdBusSlotPtr readBack;
        std::string owner;
        std::string path;
    };

    static const sd_bus_vtable kAdapterVTable[];
    static const sd_bus_vtable kGattManagerVTable[];
    static const sd_bus_vtable kAdvertisingManagerVTable[];
    static const sd_bus_vtable kDeviceVTable[];

    static int getAdapterProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                                  void*, sd_bus_error*);
    static int getAdvertisingManagerProperty(sd_bus*, const char*, const char*, const char*,
                                             sd_bus_message*, void*, sd_bus_error*);
    static int getDeviceProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                                 void*, sd_bus_error*);
    static int onRegisterApplication(sd_bus_message*, void*, sd_bus_error*);
    static int onUnregisterApplication(sd_bus_message*, void*, sd_bus_error*);
    static int onRegisterAdvertisement(sd_bus_message*, void*, sd_bus_error*);
    static int onUnregisterAdvertisement(sd_bus_message*, void*, sd_bus_error*);
    static int onApplicationObjects(sd_bus_message*, void*, sd_bus_error*);
    static int onAdvertisementProperties(sd_bus_message*, void*, sd_bus_error*);
    static int onDenied(sd_bus_message*, void*, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message*, void*, sd_bus_error*);

    void replyError(PendingRegistration& pending, const std::string& name,
                    const std::string& message);

    sd_bus* bus_;
    Options options_;
    bool powered_ = true;
    std::vector<SdBusSlotPtr> slots_;
    std::optional<PendingRegistration> pendingApplication_;
    std::optional<PendingRegistration> pendingAdvertisement_;
    std::optional<Application> application_;
    std::optional<Advertisement> advertisement_;
    int advertisementsUnregistered_ = 0;
    std::map<std::string, std::unique_ptr<Device>> devices_;
};
