#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluez_sdbus.h"

// org.bluez as bluetoothd presents it to a GATT server, read from its source
// (src/gatt-database.c, src/advertising.c): one adapter (/org/bluez/hci0) with
// GattManager1 and LEAdvertisingManager1, the callback dance on registration,
// Device1 objects for the phones, and the notification model of three
// generations, each kept as bluetoothd keeps it (a count of subscriptions and
// the sockets it acquired, with the same CCC callback for a phone's write and
// for a disconnect):
//  - 5.66 (Debian 12): one AcquireNotify socket per characteristic; another
//    phone's subscription only counts up; what is written goes to every
//    subscribed phone; the count reaching zero closes the socket, and an
//    unbonded phone's disconnect counts down (a bonded one keeps its CCC).
//  - 5.72 (5.69 to 5.75): one socket per phone, shut on any disconnect; an
//    unbonded phone's disconnect also closes the first socket in the list,
//    whoever's it is, and leaves that phone's CCC on; what is written still
//    goes to every subscribed phone.
//  - 5.76 (and later): as 5.72, but what is written to a socket goes to that
//    socket's phone only.
// AcquireNotify is asked asynchronously: a phone that turns notifications off
// and on before the answer came gets a second socket that bluetoothd never
// reads (5.69 on; 5.66 reads both). StartNotify and StopNotify expect no
// answer. A CCC write of the value already set changes nothing, so a
// returning bonded phone brings no call at all. A change of Value always
// reaches every subscribed phone. bluetoothd reads sockets at once and queues
// without limit; the stall stands for a radio that falls behind, shown as a
// socket nobody reads.
// Advertising as bluetoothd and the kernel do it (src/advertising.c;
// net/bluetooth/hci_event.c, hci_sync.c, mgmt.c): each registration is an
// instance (the lowest free number) whose set the controller enables; a phone
// that connects ends the set it came through, and the kernel enables that
// instance again at the phone's disconnect if it is still registered. A
// registration while a phone is connected is enabled at once where the
// controller supports advertising in that state, else the kernel rejects it
// and bluetoothd answers "Failed to register advertisement".
class FakeBlueZ {
  public:
    enum class AdapterMode { powered, off, none, noManagers, denied, noBlueZ };
    enum class Generation { v5_66, v5_72, v5_76 };

    struct Options {
        AdapterMode adapter = AdapterMode::powered;
        Generation generation = Generation::v5_66;
        // Error to answer RegisterAdvertisement / RegisterApplication with:
        // failed, already-exists, invalid-args, max (advertising only), or empty.
        std::string advertisingError;
        std::string applicationError;
        // The controller's LE states allow connectable advertising while it
        // holds a peripheral connection (btvirt's do; some controllers' do not).
        bool advertiseWhileConnected = true;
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
        int instance = 0;
        bool onAir = false;  // the controller's set is enabled
    };

    FakeBlueZ(sd_bus* bus, Options options);
    ~FakeBlueZ();
    FakeBlueZ(const FakeBlueZ&) = delete;
    FakeBlueZ& operator=(const FakeBlueZ&) = delete;

    const std::optional<Application>& application() const { return application_; }
    // The first registered advertisement, or none.
    const Advertisement* advertisement() const;
    int advertisementsUnregistered() const { return advertisementsUnregistered_; }
    // Some advertisement is registered or on its way.
    bool holdsAdvertisements() const {
        return !advertisements_.empty() || !pendingAdvertisements_.empty();
    }
    // What a third party scanning now receives: the advertisements on the air.
    std::vector<Advertisement> scan() const;
    // Registrations that ended because their owner left the bus.
    int advertisementsDroppedWithOwner() const { return droppedWithOwner_; }
    // What the program under test did against bluetoothd's expectations (for
    // example two advertisements of one client at once).
    int faults() const { return faults_; }

    const Options& options() const { return options_; }

    // Registrations survive a power cycle, as in bluetoothd.
    void setPowered(bool powered);

    // Phones. Paths are /org/bluez/hci0/dev_5A_3C_7E_11_22_0N. Connecting a
    // phone that is already known (bonded, or still listed) reconnects it. A
    // phone may be paired without a bond: bluetoothd keeps nothing of it.
    using Deliver = std::function<void(const std::vector<std::uint8_t>& value, const char* via)>;
    struct Pairing {
        bool paired = false;
        bool bonded = false;
    };
    std::string connectDevice(int number, Pairing pairing, int mtu, Deliver deliver);
    // The link drops: bluetoothd's CCC and socket bookkeeping, Connected false,
    // and an unbonded phone's Device1 goes away.
    void disconnectDevice(const std::string& path);
    // The phone object is gone; bluetoothd may still remember the device.
    void detachDevice(const std::string& path);

    // The phone writes its CCC to turn notifications on: bluetoothd asks the
    // application (AcquireNotify, answered later; or StartNotify), or only
    // counts up. acquiring() holds until AcquireNotify's answer came.
    void enableNotifications(const std::string& path, bool forceStartNotify);
    bool acquiring(const std::string& path) const;
    // Whether bluetoothd would pass notifications on to the phone now.
    bool notifying(const std::string& path) const;
    // The phone turns notifications off again.
    void disableNotifications(const std::string& path);
    int acquireCalls() const { return acquireCalls_; }
    int socketsClosedByHelper() const { return socketsClosedByHelper_; }

    // The link stops taking notifications: bluetoothd stops reading the sockets.
    void stallNotifications(bool stalled);
    // Values waiting in the sockets, delivered now; returns how many.
    int drainStalled();

    static bool validUUID(const std::string& uuid);

  private:
    // The characteristic bluetoothd notifies the phones of.
    static constexpr const char* kTXUUID = "d75dc4ca-7b2b-4e9c-8f0a-1d2e3f4a5b6c";
    // bluetoothd asks with libdbus's default time-out.
    static constexpr std::uint64_t kCallTimeoutUsec = 25'000'000;
    // Advertising sets of the simulated controller.
    static constexpr int kMaxAdvertisements = 5;

    struct Device {
        FakeBlueZ* owner = nullptr;
        std::string path;
        std::string address;
        bool connected = true;
        Pairing pairing;
        bool ccc = false;  // notifications on in the phone's CCC descriptor
        int mtu = 23;
        int advertisement = 0;  // the instance whose set the connection ended
        Deliver deliver;
        SdBusSlotPtr object;
    };
    struct NotifySocket {
        FakeBlueZ* owner = nullptr;
        std::string device;  // the phone it was acquired for
        UniqueFd fd;
        SdEventSourcePtr watch;
        // A hang-up seen while an answer for its phone was awaited: bluetoothd
        // takes that answer first.
        bool hangUpHeld = false;
    };
    struct PendingAcquire {
        FakeBlueZ* owner = nullptr;
        std::string device;
        SdBusSlotPtr call;
    };
    struct PendingRegistration {
        SdBusMessagePtr call;
        SdBusSlotPtr readBack;
        std::string owner;
        std::string path;
        int instance = 0;
        FakeBlueZ* bluez = nullptr;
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
    void advertisementRead(sd_bus_message* m, PendingRegistration pending);
    static int onDenied(sd_bus_message*, void*, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onNotifySocket(sd_event_source*, int, std::uint32_t, void*);
    static int onValueChanged(sd_bus_message*, void*, sd_bus_error*);

    static int onAcquired(sd_bus_message*, void*, sd_bus_error*);

    void replyError(PendingRegistration& pending, const std::string& name,
                    const std::string& message);
    void setConnected(Device& device, bool connected);
    // The kernel's side of a connection and a disconnect.
    void endSetOnConnection(Device& device);
    void enableAfterDisconnect(const Device& device);
    bool advertisingAllowed() const;
    int connectedDevices() const;
    int freeInstance() const;
    void dropAdvertisementsOf(const std::string& owner);
    void dropApplication();
    void watchValue();
    const Characteristic* tx() const;
    // bluetoothd's CCC callback: a phone's write (device) or, with none, the
    // clean-up of an unbonded phone's disconnect.
    void cccWritten(Device* device, bool on, const std::string& leaving = {});
    void acquire(Device& device);
    void acquired(const std::string& device, sd_bus_message* reply);
    void sendTX(const char* method);
    NotifySocket* clientOf(const std::string& device);
    std::unique_ptr<NotifySocket> readSocketFrom(int fd, const std::string& device);
    void closeSocket(std::unique_ptr<NotifySocket> socket, const std::string& why);
    void forEachReadSocket(const std::function<void(NotifySocket&)>& f);
    int readSocket(NotifySocket& socket);
    void deliver(const std::vector<std::uint8_t>& value, const char* via,
                 const std::string& onlyTo);
    std::string generationName() const;

    sd_bus* bus_;
    sd_event* event_ = nullptr;
    Options options_;
    bool powered_ = true;
    std::vector<SdBusSlotPtr> slots_;
    std::optional<PendingRegistration> pendingApplication_;
    std::vector<std::unique_ptr<PendingRegistration>> pendingAdvertisements_;
    std::optional<Application> application_;
    std::vector<Advertisement> advertisements_;
    int advertisementsUnregistered_ = 0;
    int droppedWithOwner_ = 0;
    int faults_ = 0;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    // bluetoothd's count of notifying subscriptions (ntfy_cnt).
    unsigned notifyCount_ = 0;
    // 5.66: the characteristic's one socket, and older ones a repeated
    // acquire left behind, still read.
    std::unique_ptr<NotifySocket> notifyIo_;
    std::vector<std::unique_ptr<NotifySocket>> leftIos_;
    // 5.69 on: one socket per phone, in the order acquired, and the sockets of
    // repeated acquires, kept open and never read.
    std::vector<std::unique_ptr<NotifySocket>> clients_;
    std::vector<UniqueFd> unread_;
    std::vector<std::unique_ptr<PendingAcquire>> pendingAcquires_;
    bool stalled_ = false;
    int acquireCalls_ = 0;
    int socketsClosedByHelper_ = 0;
    SdBusSlotPtr valueWatch_;
};
