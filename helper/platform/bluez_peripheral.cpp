#include "platform/bluez_peripheral.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluez_sdbus.h"

namespace {

constexpr const char* kBlueZService = "org.bluez";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kGattManagerInterface = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
constexpr const char* kObjectRoot = "/kivoseltra";

// bluetoothd waits 5 s for an answer to a read or write before the ATT
// transaction fails; a request nobody answered is refused a little earlier.
constexpr std::uint64_t kUnansweredRequestUsec = 4'000'000;

constexpr int kMinimumAttMtu = 23;
constexpr int kAttNotificationHeader = 3;

// The kernel queue behind the notification socket stays short, so that a stack
// that stops taking notifications pushes back on the pairer (a refusal) within
// a few values instead of hiding seconds of backlog.
constexpr int kNotifySocketSendBuffer = 4096;

// ATT results as the D-Bus errors bluetoothd turns back into ATT error codes.
struct AttErrorName {
    AttResult result;
    const char* name;
    const char* message;
};
constexpr AttErrorName kAttErrorNames[] = {
    {AttResult::writeNotPermitted, "org.bluez.Error.NotPermitted", "Write not permitted"},
    {AttResult::invalidOffset, "org.bluez.Error.InvalidOffset", "Invalid offset"},
};
constexpr AttErrorName kUnanswered = {AttResult::success, "org.bluez.Error.Failed",
                                      "Request not answered"};

const AttErrorName& errorNameFor(AttResult result) {
    for (const auto& entry : kAttErrorNames) {
        if (entry.result == result)
            return entry;
    }
    return kUnanswered;
}

// What the answer to GetManagedObjects on org.bluez says when it is an error.
struct DiscoveryErrorState {
    const char* name;
    PeripheralState state;
};
constexpr DiscoveryErrorState kDiscoveryErrorStates[] = {
    {"org.freedesktop.DBus.Error.AccessDenied", PeripheralState::unauthorized},
    {"org.freedesktop.DBus.Error.ServiceUnknown", PeripheralState::unsupported},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", PeripheralState::unsupported},
};

PeripheralState stateForDiscoveryError(const char* name) {
    for (const auto& entry : kDiscoveryErrorStates) {
        if (name && std::strcmp(entry.name, name) == 0)
            return entry.state;
    }
    return PeripheralState::unsupported;
}

std::string describe(const sd_bus_error* error) {
    if (error->message && *error->message)
        return error->message;
    return error->name ? error->name : "unknown error";
}

int maximumUpdateLength(int mtu) {
    return mtu >= kMinimumAttMtu ? mtu - kAttNotificationHeader
                                 : kMinimumAttMtu - kAttNotificationHeader;
}

std::vector<std::string> flagsFor(std::uint8_t properties) {
    std::vector<std::string> flags;
    if (properties & GattProperty::read)
        flags.emplace_back("read");
    if (properties & GattProperty::writeWithoutResponse)
        flags.emplace_back("write-without-response");
    if (properties & GattProperty::write)
        flags.emplace_back("write");
    if (properties & GattProperty::notify)
        flags.emplace_back("notify");
    return flags;
}

// The options dictionary bluetoothd passes with ReadValue, WriteValue and AcquireNotify.
struct RequestOptions {
    std::string device;
    int mtu = 0;
    int offset = 0;
};

int readRequestOptions(sd_bus_message* m, RequestOptions& options) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0)
            return r;
        if (std::strcmp(key, "device") == 0) {
            const char* device = nullptr;
            r = sd_bus_message_read(m, "v", "o", &device);
            if (r >= 0)
                options.device = device;
        } else if (std::strcmp(key, "mtu") == 0) {
            std::uint16_t mtu = 0;
            r = sd_bus_message_read(m, "v", "q", &mtu);
            options.mtu = mtu;
        } else if (std::strcmp(key, "offset") == 0) {
            std::uint16_t offset = 0;
            r = sd_bus_message_read(m, "v", "q", &offset);
            options.offset = offset;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0)
            return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

int appendStrings(sd_bus_message* reply, const std::vector<std::string>& strings) {
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& s : strings) {
        if (r < 0)
            return r;
        r = sd_bus_message_append(reply, "s", s.c_str());
    }
    if (r < 0)
        return r;
    return sd_bus_message_close_container(reply);
}

}  // namespace

class BlueZPeripheral::Impl {
  public:
    explicit Impl(sd_event* event) : event_(sd_event_ref(event)) {}
    ~Impl() {
        // Slots hold references to the bus: drop them before it.
        pending_.clear();
        applications_.clear();
        advertisement_.reset();
        retiredAdvertisements_.clear();
        slots_.clear();
        deferSource_.reset();
    }

    void start(PeripheralEvents& events);
    PeripheralState state() const { return state_; }
    void removeAllServices();
    void addService(const GattServiceSpec& spec);
    void startAdvertising(const std::string& localName, const std::string& serviceUUID);
    void stopAdvertising();
    bool updateValue(const Bytes& value, const std::string& uuid, const Central& central);
    void respond(RequestId id, AttResult result, const Bytes& value);

  private:
    struct Characteristic {
        Impl* owner = nullptr;
        std::string path;
        std::string uuid;
        std::string servicePath;
        std::uint8_t properties = 0;
        std::vector<std::string> flags;
        Bytes value;
        enum class Notify { off, acquired, started } notify = Notify::off;
        // The subscribed central; while notifying without one, the next writer.
        std::optional<Central> subscriber;
        UniqueFd socket;
        SdEventSourcePtr socketWatch;
        SdBusSlotPtr object;

        bool readable() const { return properties & GattProperty::read; }
        bool writable() const {
            return properties & (GattProperty::write | GattProperty::writeWithoutResponse);
        }
        bool notifiable() const { return properties & GattProperty::notify; }
    };
    struct Service {
        std::string path;
        std::string uuid;
        bool primary = true;
        SdBusSlotPtr object;
    };
    struct Application {
        Impl* owner = nullptr;
        std::string root;
        std::vector<std::unique_ptr<Service>> services;
        std::vector<std::unique_ptr<Characteristic>> characteristics;
        SdBusSlotPtr objectManager;
        SdBusSlotPtr registration;
        bool registered = false;
    };
    struct Advertisement {
        Impl* owner = nullptr;
        std::string path;
        std::string localName;
        std::vector<std::string> serviceUUIDs;
        SdBusSlotPtr object;
        SdBusSlotPtr registration;
        bool registered = false;
    };
    struct PendingRequest {
        Impl* owner = nullptr;
        RequestId id = 0;
        bool isRead = false;
        SdBusMessagePtr call;
        SdEventSourcePtr timer;
    };

    static const sd_bus_vtable kServiceVTable[];
    static const sd_bus_vtable kCharacteristicVTable[];
    static const sd_bus_vtable kNotifyingCharacteristicVTable[];
    static const sd_bus_vtable kAdvertisementVTable[];

    // Property getters and method handlers (sd-bus callbacks).
    static int getServiceUUID(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                              void*, sd_bus_error*);
    static int getServicePrimary(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                                 void*, sd_bus_error*);
    static int getCharacteristicProperty(sd_bus*, const char*, const char*, const char*,
                                         sd_bus_message*, void*, sd_bus_error*);
    static int getAdvertisementProperty(sd_bus*, const char*, const char*, const char*,
                                        sd_bus_message*, void*, sd_bus_error*);
    bool fromBluetoothd(sd_bus_message* m) const;
    static int refuseCaller(sd_bus_message* m);
    static int onReadValue(sd_bus_message*, void*, sd_bus_error*);
    static int onWriteValue(sd_bus_message*, void*, sd_bus_error*);
    static int onAcquireNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onStartNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onStopNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onRelease(sd_bus_message*, void*, sd_bus_error*);

    static int onManagedObjects(sd_bus_message*, void*, sd_bus_error*);
    static int onPropertiesChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onInterfacesAdded(sd_bus_message*, void*, sd_bus_error*);
    static int onInterfacesRemoved(sd_bus_message*, void*, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message*, void*, sd_bus_error*);
    static int onDisconnected(sd_bus_message*, void*, sd_bus_error*);
    static int onApplicationRegistered(sd_bus_message*, void*, sd_bus_error*);
    static int onAdvertisementRegistered(sd_bus_message*, void*, sd_bus_error*);
    static int onNotifySocket(sd_event_source*, int, std::uint32_t, void*);
    static int onRequestUnanswered(sd_event_source*, std::uint64_t, void*);
    static int onDeferred(sd_event_source*, void*);

    void addMatch(const char* match, sd_bus_message_handler_t handler);
    void discover();
    void setState(PeripheralState state);
    void forgetAdapter(PeripheralState state);
    void deviceDisconnected(const std::string& devicePath);
    void defer(std::function<void()> work);

    int handleWrite(sd_bus_message* m, Characteristic& chr, Bytes value,
                    const RequestOptions& options);
    int handleRead(sd_bus_message* m, Characteristic& chr, const RequestOptions& options);
    int handleAcquireNotify(sd_bus_message* m, Characteristic& chr, const RequestOptions& options);
    void identifyWriter(const Central& writer);
    void endSubscription(Characteristic& chr, bool report);
    void endSubscriptionAt(const std::string& path);
    Characteristic* findNotifying(const std::string& uuid);
    Characteristic* findCharacteristic(const std::string& path);
    int startRequest(sd_bus_message* m, RequestId id, bool isRead);
    void answerError(PendingRequest& request, const AttErrorName& error);
    void emitNotifyAcquired(Characteristic& chr);
    void retireAdvertisement();

    SdEventPtr event_;
    SdBusPtr bus_;
    // Everything below holds bus references and goes first.
    PeripheralEvents* events_ = nullptr;
    PeripheralState state_ = PeripheralState::unknown;
    std::string adapterPath_;
    // bluetoothd's unique bus name: the only caller our exported methods answer.
    std::string bluezOwner_;
    std::vector<SdBusSlotPtr> slots_;
    SdBusSlotPtr discovery_;
    std::vector<std::unique_ptr<Application>> applications_;
    std::unique_ptr<Advertisement> advertisement_;
    std::vector<std::unique_ptr<Advertisement>> retiredAdvertisements_;
    std::map<RequestId, std::unique_ptr<PendingRequest>> pending_;
    RequestId nextRequestId_ = 1;
    unsigned nextObjectNumber_ = 1;
    std::deque<std::function<void()>> deferred_;
    SdEventSourcePtr deferSource_;
};

// ---- exported objects

const sd_bus_vtable BlueZPeripheral::Impl::kServiceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", getServiceUUID, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", getServicePrimary, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

#define KIVO_CHARACTERISTIC_MEMBERS                                                           \
    SD_BUS_PROPERTY("UUID", "s", getCharacteristicProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST), \
        SD_BUS_PROPERTY("Service", "o", getCharacteristicProperty, 0,                         \
                        SD_BUS_VTABLE_PROPERTY_CONST),                                        \
        SD_BUS_PROPERTY("Flags", "as", getCharacteristicProperty, 0,                          \
                        SD_BUS_VTABLE_PROPERTY_CONST),                                        \
        SD_BUS_PROPERTY("Value", "ay", getCharacteristicProperty, 0,                          \
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),                                 \
        SD_BUS_METHOD("ReadValue", "a{sv}", "ay", onReadValue, SD_BUS_VTABLE_UNPRIVILEGED),   \
        SD_BUS_METHOD("WriteValue", "aya{sv}", "", onWriteValue, SD_BUS_VTABLE_UNPRIVILEGED)

const sd_bus_vtable BlueZPeripheral::Impl::kCharacteristicVTable[] = {
    SD_BUS_VTABLE_START(0), KIVO_CHARACTERISTIC_MEMBERS, SD_BUS_VTABLE_END};

// NotifyAcquired tells bluetoothd to hand notifications over a socket (AcquireNotify).
const sd_bus_vtable BlueZPeripheral::Impl::kNotifyingCharacteristicVTable[] = {
    SD_BUS_VTABLE_START(0),
    KIVO_CHARACTERISTIC_MEMBERS,
    SD_BUS_PROPERTY("NotifyAcquired", "b", getCharacteristicProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Notifying", "b", getCharacteristicProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("AcquireNotify", "a{sv}", "hq", onAcquireNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartNotify", "", "", onStartNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopNotify", "", "", onStopNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

#undef KIVO_CHARACTERISTIC_MEMBERS

const sd_bus_vtable BlueZPeripheral::Impl::kAdvertisementVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", getAdvertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", getAdvertisementProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LocalName", "s", getAdvertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // Sets the general-discoverable flag, which phones need to list the device
    // even when the adapter itself is not discoverable.
    SD_BUS_PROPERTY("Discoverable", "b", getAdvertisementProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", onRelease,
                  SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_METHOD_NO_REPLY),
    SD_BUS_VTABLE_END};

int BlueZPeripheral::Impl::getServiceUUID(sd_bus*, const char*, const char*, const char*,
                                          sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<Service*>(userdata)->uuid.c_str());
}

int BlueZPeripheral::Impl::getServicePrimary(sd_bus*, const char*, const char*, const char*,
                                             sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<Service*>(userdata)->primary ? 1 : 0);
}

int BlueZPeripheral::Impl::getCharacteristicProperty(sd_bus*, const char*, const char*,
                                                     const char* property, sd_bus_message* reply,
                                                     void* userdata, sd_bus_error*) {
    const auto& chr = *static_cast<Characteristic*>(userdata);
    const std::string name = property;
    if (name == "UUID")
        return sd_bus_message_append(reply, "s", chr.uuid.c_str());
    if (name == "Service")
        return sd_bus_message_append(reply, "o", chr.servicePath.c_str());
    if (name == "Flags")
        return appendStrings(reply, chr.flags);
    if (name == "Value")
        return sd_bus_message_append_array(reply, 'y', chr.value.data(), chr.value.size());
    if (name == "NotifyAcquired")
        return sd_bus_message_append(reply, "b", chr.notify == Characteristic::Notify::acquired);
    if (name == "Notifying")
        return sd_bus_message_append(reply, "b", chr.notify != Characteristic::Notify::off);
    return -ENOENT;
}

int BlueZPeripheral::Impl::getAdvertisementProperty(sd_bus*, const char*, const char*,
                                                    const char* property, sd_bus_message* reply,
                                                    void* userdata, sd_bus_error*) {
    const auto& adv = *static_cast<Advertisement*>(userdata);
    const std::string name = property;
    if (name == "Type")
        return sd_bus_message_append(reply, "s", "peripheral");
    if (name == "ServiceUUIDs")
        return appendStrings(reply, adv.serviceUUIDs);
    if (name == "LocalName")
        return sd_bus_message_append(reply, "s", adv.localName.c_str());
    if (name == "Discoverable")
        return sd_bus_message_append(reply, "b", 1);
    return -ENOENT;
}

// Method calls reach us from whoever on the bus knows our object paths; only
// bluetoothd's own connection speaks for the phone.
bool BlueZPeripheral::Impl::fromBluetoothd(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && !bluezOwner_.empty() && bluezOwner_ == sender;
}

int BlueZPeripheral::Impl::refuseCaller(sd_bus_message* m) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                      "Only bluetoothd may call this method");
}

int BlueZPeripheral::Impl::onRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& advertisement = *static_cast<Advertisement*>(userdata);
    if (!advertisement.owner->fromBluetoothd(m))
        return refuseCaller(m);
    // bluetoothd dropped the advertisement on its own (e.g. the adapter went away).
    advertisement.registered = false;
    if (sd_bus_message_get_expect_reply(m) > 0)
        return sd_bus_reply_method_return(m, "");
    return 1;
}

int BlueZPeripheral::Impl::onReadValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.owner->fromBluetoothd(m))
        return refuseCaller(m);
    RequestOptions options;
    const int r = readRequestOptions(m, options);
    if (r < 0)
        return r;
    return chr.owner->handleRead(m, chr, options);
}

int BlueZPeripheral::Impl::onWriteValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.owner->fromBluetoothd(m))
        return refuseCaller(m);
    const void* data = nullptr;
    std::size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0)
        return r;
    RequestOptions options;
    r = readRequestOptions(m, options);
    if (r < 0)
        return r;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return chr.owner->handleWrite(m, chr, Bytes(bytes, bytes + size), options);
}

int BlueZPeripheral::Impl::onAcquireNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.owner->fromBluetoothd(m))
        return refuseCaller(m);
    RequestOptions options;
    const int r = readRequestOptions(m, options);
    if (r < 0)
        return r;
    return chr.owner->handleAcquireNotify(m, chr, options);
}

int BlueZPeripheral::Impl::onStartNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.owner->fromBluetoothd(m))
        return refuseCaller(m);
    if (chr.notify == Characteristic::Notify::acquired)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted",
                                          "Notifications already acquired");
    if (chr.notify == Characteristic::Notify::off) {
        // The subscriber is not named here; it is whoever writes next.
        chr.notify = Characteristic::Notify::started;
        chr.subscriber.reset();
        sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), chr.path.c_str(),
                                       kGattCharacteristicInterface, "Notifying", nullptr);
    }
    return sd_bus_reply_method_return(m, "");
}

int BlueZPeripheral::Impl::onStopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.owner->fromBluetoothd(m))
        return refuseCaller(m);
    const int r = sd_bus_reply_method_return(m, "");
    if (chr.notify == Characteristic::Notify::started) {
        chr.notify = Characteristic::Notify::off;
        chr.owner->endSubscription(chr, true);
        sd_bus_emit_properties_changed(sd_bus_message_get_bus(m), chr.path.c_str(),
                                       kGattCharacteristicInterface, "Notifying", nullptr);
    }
    return r;
}

// ---- requests

int BlueZPeripheral::Impl::startRequest(sd_bus_message* m, RequestId id, bool isRead) {
    auto request = std::make_unique<PendingRequest>();
    request->owner = this;
    request->id = id;
    request->isRead = isRead;
    request->call = retainMessage(m);
    sd_event_source* timer = nullptr;
    const int r =
        sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, kUnansweredRequestUsec, 0,
                                   onRequestUnanswered, request.get());
    if (r < 0)
        return r;
    request->timer.reset(timer);
    pending_[id] = std::move(request);
    return 0;
}

int BlueZPeripheral::Impl::onRequestUnanswered(sd_event_source*, std::uint64_t, void* userdata) {
    auto& request = *static_cast<PendingRequest*>(userdata);
    request.owner->answerError(request, kUnanswered);
    return 0;
}

void BlueZPeripheral::Impl::answerError(PendingRequest& request, const AttErrorName& error) {
    const RequestId id = request.id;
    sd_bus_reply_method_errorf(request.call.get(), error.name, "%s", error.message);
    pending_.erase(id);
}

int BlueZPeripheral::Impl::handleWrite(sd_bus_message* m, Characteristic& chr, Bytes value,
                                       const RequestOptions& options) {
    if (!chr.writable())
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Write not permitted");
    const RequestId id = nextRequestId_++;
    // A write without response (ATT command) expects no D-Bus reply either.
    if (sd_bus_message_get_expect_reply(m) > 0) {
        const int r = startRequest(m, id, false);
        if (r < 0)
            return r;
    }
    const Central writer{options.device, maximumUpdateLength(options.mtu)};
    identifyWriter(writer);
    if (events_) {
        WriteRequest request;
        request.id = id;
        request.central = writer;
        request.characteristicUUID = chr.uuid;
        request.offset = options.offset;
        request.value = std::move(value);
        events_->didReceiveWrites({request});
    }
    return 1;
}

int BlueZPeripheral::Impl::handleRead(sd_bus_message* m, Characteristic& chr,
                                      const RequestOptions& options) {
    if (!chr.readable())
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Read not permitted");
    const RequestId id = nextRequestId_++;
    const int r = startRequest(m, id, true);
    if (r < 0)
        return r;
    if (events_) {
        ReadRequest request;
        request.id = id;
        request.central = Central{options.device, maximumUpdateLength(options.mtu)};
        request.characteristicUUID = chr.uuid;
        request.offset = options.offset;
        events_->didReceiveRead(request);
    }
    return 1;
}

void BlueZPeripheral::Impl::respond(RequestId id, AttResult result, const Bytes& value) {
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;  // a write without response, or already answered
    auto& request = *it->second;
    if (result != AttResult::success) {
        answerError(request, errorNameFor(result));
        return;
    }
    if (!request.isRead) {
        sd_bus_reply_method_return(request.call.get(), "");
    } else {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(request.call.get(), &reply) >= 0) {
            SdBusMessagePtr owned(reply);
            if (sd_bus_message_append_array(reply, 'y', value.data(), value.size()) >= 0)
                sd_bus_send(nullptr, reply, nullptr);
        }
    }
    pending_.erase(it);
}

// ---- notifications

void BlueZPeripheral::Impl::identifyWriter(const Central& writer) {
    if (writer.id.empty())
        return;
    for (auto& app : applications_) {
        for (auto& chr : app->characteristics) {
            if (chr->notify == Characteristic::Notify::off || chr->subscriber)
                continue;
            chr->subscriber = writer;
            if (events_)
                events_->centralDidSubscribe(writer);
        }
    }
}

int BlueZPeripheral::Impl::handleAcquireNotify(sd_bus_message* m, Characteristic& chr,
                                               const RequestOptions& options) {
    if (chr.notify != Characteristic::Notify::off)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted",
                                          "Notifications already enabled");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return -errno;
    UniqueFd ours(fds[0]);
    UniqueFd theirs(fds[1]);
    const int sendBuffer = kNotifySocketSendBuffer;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    sd_event_source* watch = nullptr;
    int r = sd_event_add_io(event_.get(), &watch, ours.get(), EPOLLRDHUP, onNotifySocket, &chr);
    if (r < 0)
        return r;
    SdEventSourcePtr ownedWatch(watch);

    const int mtu = options.mtu >= kMinimumAttMtu ? options.mtu : kMinimumAttMtu;
    // The reply carries a duplicate of their end; ours stays here.
    r = sd_bus_reply_method_return(m, "hq", theirs.get(), static_cast<std::uint16_t>(mtu));
    if (r < 0)
        return r;

    chr.socket = std::move(ours);
    chr.socketWatch = std::move(ownedWatch);
    chr.notify = Characteristic::Notify::acquired;
    emitNotifyAcquired(chr);
    if (options.device.empty())
        return 1;  // named by its next write
    chr.subscriber = Central{options.device, maximumUpdateLength(mtu)};
    if (events_)
        events_->centralDidSubscribe(*chr.subscriber);
    return 1;
}

int BlueZPeripheral::Impl::onNotifySocket(sd_event_source* source, int, std::uint32_t revents,
                                          void* userdata) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (revents & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
        chr.owner->endSubscription(chr, true);
        return 0;
    }
    if (revents & EPOLLOUT) {
        sd_event_source_set_io_events(source, EPOLLRDHUP);
        if (chr.owner->events_)
            chr.owner->events_->readyToUpdateSubscribers();
    }
    return 0;
}

void BlueZPeripheral::Impl::emitNotifyAcquired(Characteristic& chr) {
    if (bus_)
        sd_bus_emit_properties_changed(bus_.get(), chr.path.c_str(), kGattCharacteristicInterface,
                                       "NotifyAcquired", "Notifying", nullptr);
}

void BlueZPeripheral::Impl::endSubscription(Characteristic& chr, bool report) {
    const auto subscriber = chr.subscriber;
    chr.subscriber.reset();
    if (chr.notify == Characteristic::Notify::acquired) {
        // Closing our end is what lets bluetoothd acquire again later.
        chr.socketWatch.reset();
        chr.socket.reset();
        chr.notify = Characteristic::Notify::off;
        emitNotifyAcquired(chr);
    }
    // Notifications started without a socket stay on for the next writer.
    if (report && subscriber && events_)
        events_->centralDidUnsubscribe(*subscriber);
}

void BlueZPeripheral::Impl::endSubscriptionAt(const std::string& path) {
    if (auto* chr = findCharacteristic(path))
        endSubscription(*chr, true);
}

void BlueZPeripheral::Impl::deviceDisconnected(const std::string& devicePath) {
    for (auto& app : applications_) {
        for (auto& chr : app->characteristics) {
            if (chr->subscriber && chr->subscriber->id == devicePath)
                endSubscription(*chr, true);
        }
    }
}

BlueZPeripheral::Impl::Characteristic* BlueZPeripheral::Impl::findNotifying(
    const std::string& uuid) {
    for (auto& app : applications_) {
        for (auto& chr : app->characteristics) {
            if (chr->uuid == uuid && chr->notify != Characteristic::Notify::off)
                return chr.get();
        }
    }
    return nullptr;
}

BlueZPeripheral::Impl::Characteristic* BlueZPeripheral::Impl::findCharacteristic(
    const std::string& path) {
    for (auto& app : applications_) {
        for (auto& chr : app->characteristics) {
            if (chr->path == path)
                return chr.get();
        }
    }
    return nullptr;
}

bool BlueZPeripheral::Impl::updateValue(const Bytes& value, const std::string& uuid,
                                        const Central& central) {
    Characteristic* chr = findNotifying(uuid);
    // Nobody to deliver to: the value is dropped, not refused.
    if (!chr || !chr->subscriber || chr->subscriber->id != central.id)
        return true;
    if (chr->notify == Characteristic::Notify::started) {
        chr->value = value;
        sd_bus_emit_properties_changed(bus_.get(), chr->path.c_str(), kGattCharacteristicInterface,
                                       "Value", nullptr);
        return true;
    }
    for (;;) {
        const ssize_t sent =
            ::send(chr->socket.get(), value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            sd_event_source_set_io_events(chr->socketWatch.get(), EPOLLRDHUP | EPOLLOUT);
            return false;
        }
        // The other end is gone; report it from the loop, not from inside this call.
        defer([this, path = chr->path] { endSubscriptionAt(path); });
        return true;
    }
}

// ---- adapter and power state

void BlueZPeripheral::Impl::start(PeripheralEvents& events) {
    events_ = &events;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        defer([this] { setState(PeripheralState::unsupported); });
        return;
    }
    bus_.reset(bus);
    r = sd_bus_attach_event(bus_.get(), event_.get(), SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        bus_.reset();
        defer([this] { setState(PeripheralState::unsupported); });
        return;
    }
    addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged'",
        onPropertiesChanged);
    addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesAdded'",
        onInterfacesAdded);
    addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesRemoved'",
        onInterfacesRemoved);
    addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
        onNameOwnerChanged);
    addMatch(
        "type='signal',path='/org/freedesktop/DBus/Local',interface='org.freedesktop.DBus.Local',"
        "member='Disconnected'",
        onDisconnected);
    discover();
}

void BlueZPeripheral::Impl::addMatch(const char* match, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_.get(), &slot, match, handler, nullptr, this) >= 0)
        slots_.emplace_back(slot);
}

void BlueZPeripheral::Impl::discover() {
    sd_bus_slot* slot = nullptr;
    const int r =
        sd_bus_call_method_async(bus_.get(), &slot, kBlueZService, "/", kObjectManagerInterface,
                                 "GetManagedObjects", onManagedObjects, this, "");
    if (r < 0) {
        defer([this] { setState(PeripheralState::unsupported); });
        return;
    }
    discovery_.reset(slot);
}

void BlueZPeripheral::Impl::setState(PeripheralState state) {
    if (state == state_)
        return;
    state_ = state;
    if (events_)
        events_->peripheralDidUpdateState(state);
}

void BlueZPeripheral::Impl::forgetAdapter(PeripheralState state) {
    adapterPath_.clear();
    for (auto& app : applications_) app->registered = false;
    if (advertisement_)
        advertisement_->registered = false;
    setState(state);
}

int BlueZPeripheral::Impl::onManagedObjects(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
        self.setState(stateForDiscoveryError(error->name));
        return 0;
    }
    if (const char* sender = sd_bus_message_get_sender(m))
        self.bluezOwner_ = sender;
    std::optional<std::pair<std::string, bool>> adapter;  // path, powered
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        bool hasAdapter = false, hasGatt = false, hasAdvertising = false;
        int powered = 0;
        r = sd_bus_message_read(m, "o", &path);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char* interface = nullptr;
            r = sd_bus_message_read(m, "s", &interface);
            if (r < 0)
                break;
            const std::string name = interface;
            hasGatt |= name == kGattManagerInterface;
            hasAdvertising |= name == kAdvertisingManagerInterface;
            if (name != kAdapterInterface) {
                r = sd_bus_message_skip(m, "a{sv}");
            } else {
                hasAdapter = true;
                r = sd_bus_message_enter_container(m, 'a', "{sv}");
                while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                    const char* property = nullptr;
                    r = sd_bus_message_read(m, "s", &property);
                    if (r < 0)
                        break;
                    if (std::strcmp(property, "Powered") == 0)
                        r = sd_bus_message_read(m, "v", "b", &powered);
                    else
                        r = sd_bus_message_skip(m, "v");
                    if (r >= 0)
                        r = sd_bus_message_exit_container(m);
                }
                if (r >= 0)
                    r = sd_bus_message_exit_container(m);
            }
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r >= 0 && !adapter && hasAdapter && hasGatt && hasAdvertising)
            adapter.emplace(path, powered != 0);
    }
    if (r < 0 || !adapter) {
        self.setState(PeripheralState::unsupported);
        return 0;
    }
    self.adapterPath_ = adapter->first;
    self.setState(adapter->second ? PeripheralState::poweredOn : PeripheralState::poweredOff);
    return 0;
}

int BlueZPeripheral::Impl::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    if (!path || sd_bus_message_read(m, "s", &interface) < 0)
        return 0;
    const bool isAdapter =
        std::strcmp(interface, kAdapterInterface) == 0 && path == self.adapterPath_;
    const bool isDevice = std::strcmp(interface, kDeviceInterface) == 0;
    if (!isAdapter && !isDevice)
        return 0;
    const char* wanted = isAdapter ? "Powered" : "Connected";
    std::optional<bool> value;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* property = nullptr;
        r = sd_bus_message_read(m, "s", &property);
        if (r < 0)
            break;
        if (std::strcmp(property, wanted) == 0) {
            int b = 0;
            r = sd_bus_message_read(m, "v", "b", &b);
            if (r >= 0)
                value = b != 0;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r < 0 || !value)
        return 0;
    if (isAdapter) {
        self.setState(*value ? PeripheralState::poweredOn : PeripheralState::poweredOff);
    } else if (!*value) {
        // A bonded phone's disconnect leaves bluetoothd's end of the notification
        // socket open; it acquires again only after we close ours.
        self.deviceDisconnected(path);
    }
    return 0;
}

int BlueZPeripheral::Impl::onInterfacesAdded(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    // Without a usable adapter, look again: one may just have appeared.
    if (self.adapterPath_.empty() && self.state_ != PeripheralState::unauthorized)
        self.discover();
    return 0;
}

int BlueZPeripheral::Impl::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0)
        return 0;
    char** interfaces = nullptr;
    if (sd_bus_message_read_strv(m, &interfaces) < 0)
        return 0;
    bool adapterGone = false, deviceGone = false;
    for (char** i = interfaces; i && *i; ++i) {
        const std::string name = *i;
        adapterGone |= name == kAdapterInterface || name == kGattManagerInterface ||
                       name == kAdvertisingManagerInterface;
        deviceGone |= name == kDeviceInterface;
        std::free(*i);
    }
    std::free(interfaces);
    if (deviceGone)
        self.deviceDisconnected(path);
    if (adapterGone && path == self.adapterPath_)
        self.forgetAdapter(PeripheralState::unsupported);
    return 0;
}

int BlueZPeripheral::Impl::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (std::strcmp(name, kBlueZService) != 0)
        return 0;
    if (newOwner && *newOwner) {
        self.bluezOwner_ = newOwner;
        self.discover();  // bluetoothd is back: registrations start afresh
    } else {
        self.bluezOwner_.clear();
        self.forgetAdapter(PeripheralState::resetting);
    }
    return 0;
}

int BlueZPeripheral::Impl::onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Impl*>(userdata);
    self.forgetAdapter(PeripheralState::unsupported);
    return 0;
}

// ---- registration

void BlueZPeripheral::Impl::removeAllServices() {
    for (auto& app : applications_) {
        for (auto& chr : app->characteristics) endSubscription(*chr, false);
        if (bus_ && !adapterPath_.empty() && (app->registered || app->registration)) {
            // Fire and forget: bluetoothd also drops it when our connection closes.
            sd_bus_call_method_async(bus_.get(), nullptr, kBlueZService, adapterPath_.c_str(),
                                     kGattManagerInterface, "UnregisterApplication", nullptr,
                                     nullptr, "o", app->root.c_str());
        }
    }
    applications_.clear();
}

void BlueZPeripheral::Impl::addService(const GattServiceSpec& spec) {
    auto fail = [this](std::string description) {
        defer([this, description] {
            if (events_)
                events_->peripheralDidAddService(description);
        });
    };
    if (!bus_ || adapterPath_.empty())
        return fail("No Bluetooth adapter");

    auto app = std::make_unique<Application>();
    app->owner = this;
    app->root = std::string(kObjectRoot) + "/app" + std::to_string(nextObjectNumber_++);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_manager(bus_.get(), &slot, app->root.c_str());
    if (r < 0)
        return fail(std::strerror(-r));
    app->objectManager.reset(slot);

    auto service = std::make_unique<Service>();
    service->path = app->root + "/service0";
    service->uuid = spec.uuid;
    service->primary = spec.primary;
    r = sd_bus_add_object_vtable(bus_.get(), &slot, service->path.c_str(), kGattServiceInterface,
                                 kServiceVTable, service.get());
    if (r < 0)
        return fail(std::strerror(-r));
    service->object.reset(slot);

    for (std::size_t i = 0; i < spec.characteristics.size(); ++i) {
        const auto& c = spec.characteristics[i];
        auto chr = std::make_unique<Characteristic>();
        chr->owner = this;
        chr->path = service->path + "/char" + std::to_string(i);
        chr->uuid = c.uuid;
        chr->servicePath = service->path;
        chr->properties = c.properties;
        chr->flags = flagsFor(c.properties);
        const sd_bus_vtable* vtable =
            chr->notifiable() ? kNotifyingCharacteristicVTable : kCharacteristicVTable;
        r = sd_bus_add_object_vtable(bus_.get(), &slot, chr->path.c_str(),
                                     kGattCharacteristicInterface, vtable, chr.get());
        if (r < 0)
            return fail(std::strerror(-r));
        chr->object.reset(slot);
        app->characteristics.push_back(std::move(chr));
    }
    app->services.push_back(std::move(service));

    // bluetoothd reads the application back (GetManagedObjects) before it answers.
    r = sd_bus_call_method_async(
        bus_.get(), &slot, kBlueZService, adapterPath_.c_str(), kGattManagerInterface,
        "RegisterApplication", onApplicationRegistered, app.get(), "oa{sv}", app->root.c_str(), 0);
    if (r < 0)
        return fail(std::strerror(-r));
    app->registration.reset(slot);
    applications_.push_back(std::move(app));
}

int BlueZPeripheral::Impl::onApplicationRegistered(sd_bus_message* m, void* userdata,
                                                   sd_bus_error*) {
    auto& app = *static_cast<Application*>(userdata);
    Impl& self = *app.owner;
    const sd_bus_error* error = sd_bus_message_get_error(m);
    app.registered = error == nullptr;
    std::optional<std::string> description;
    if (error)
        description = describe(error);
    if (self.events_)
        self.events_->peripheralDidAddService(description);
    return 0;
}

void BlueZPeripheral::Impl::startAdvertising(const std::string& localName,
                                             const std::string& serviceUUID) {
    auto fail = [this](std::string description) {
        defer([this, description] {
            if (events_)
                events_->peripheralDidStartAdvertising(description);
        });
    };
    if (advertisement_)
        stopAdvertising();
    if (!bus_ || adapterPath_.empty())
        return fail("No Bluetooth adapter");

    auto adv = std::make_unique<Advertisement>();
    adv->owner = this;
    adv->path = std::string(kObjectRoot) + "/advertisement" + std::to_string(nextObjectNumber_++);
    adv->localName = localName;
    adv->serviceUUIDs = {serviceUUID};
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(bus_.get(), &slot, adv->path.c_str(), kAdvertisementInterface,
                                     kAdvertisementVTable, adv.get());
    if (r < 0)
        return fail(std::strerror(-r));
    adv->object.reset(slot);

    // bluetoothd reads the advertisement back (GetAll) before it answers.
    r = sd_bus_call_method_async(bus_.get(), &slot, kBlueZService, adapterPath_.c_str(),
                                 kAdvertisingManagerInterface, "RegisterAdvertisement",
                                 onAdvertisementRegistered, adv.get(), "oa{sv}", adv->path.c_str(),
                                 0);
    if (r < 0)
        return fail(std::strerror(-r));
    adv->registration.reset(slot);
    advertisement_ = std::move(adv);
}

int BlueZPeripheral::Impl::onAdvertisementRegistered(sd_bus_message* m, void* userdata,
                                                     sd_bus_error*) {
    auto& adv = *static_cast<Advertisement*>(userdata);
    Impl& self = *adv.owner;
    const sd_bus_error* error = sd_bus_message_get_error(m);
    adv.registered = error == nullptr;
    std::optional<std::string> description;
    if (error)
        description = describe(error);
    if (self.events_)
        self.events_->peripheralDidStartAdvertising(description);
    return 0;
}

void BlueZPeripheral::Impl::stopAdvertising() {
    if (!advertisement_)
        return;
    if (bus_ && !adapterPath_.empty() &&
        (advertisement_->registered || advertisement_->registration))
        sd_bus_call_method_async(bus_.get(), nullptr, kBlueZService, adapterPath_.c_str(),
                                 kAdvertisingManagerInterface, "UnregisterAdvertisement", nullptr,
                                 nullptr, "o", advertisement_->path.c_str());
    retireAdvertisement();
}

void BlueZPeripheral::Impl::retireAdvertisement() {
    // Keep the object exported until the loop has moved on, so that bluetoothd's
    // Release during the unregistration still finds it.
    retiredAdvertisements_.push_back(std::move(advertisement_));
    defer([this] { retiredAdvertisements_.clear(); });
}

// ---- deferred work

void BlueZPeripheral::Impl::defer(std::function<void()> work) {
    deferred_.push_back(std::move(work));
    if (!deferSource_) {
        sd_event_source* source = nullptr;
        if (sd_event_add_defer(event_.get(), &source, onDeferred, this) < 0)
            return;
        deferSource_.reset(source);
    }
    sd_event_source_set_enabled(deferSource_.get(), SD_EVENT_ONESHOT);
}

int BlueZPeripheral::Impl::onDeferred(sd_event_source*, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    auto work = std::move(self.deferred_);
    self.deferred_.clear();
    for (auto& item : work) item();
    return 0;
}

// ---- public surface

BlueZPeripheral::BlueZPeripheral(sd_event* event) : impl_(std::make_unique<Impl>(event)) {}
BlueZPeripheral::~BlueZPeripheral() = default;

void BlueZPeripheral::start(PeripheralEvents& events) {
    impl_->start(events);
}
PeripheralState BlueZPeripheral::state() const {
    return impl_->state();
}
void BlueZPeripheral::removeAllServices() {
    impl_->removeAllServices();
}
void BlueZPeripheral::addService(const GattServiceSpec& service) {
    impl_->addService(service);
}
void BlueZPeripheral::startAdvertising(const std::string& localName,
                                       const std::string& serviceUUID) {
    impl_->startAdvertising(localName, serviceUUID);
}
void BlueZPeripheral::stopAdvertising() {
    impl_->stopAdvertising();
}
bool BlueZPeripheral::updateValue(const Bytes& value, const std::string& characteristicUUID,
                                  const Central& central) {
    return impl_->updateValue(value, characteristicUUID, central);
}
void BlueZPeripheral::respond(RequestId request, AttResult result, const Bytes& value) {
    impl_->respond(request, result, value);
}
