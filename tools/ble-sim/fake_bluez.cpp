/*
 * Plays the part of bluetoothd on a D-Bus connection: it exports an adapter with its GATT and
 * advertising managers, adds a device object per simulated phone and takes the name org.bluez. A
 * registration is answered in two steps: the call message is parked, the client's own objects are
 * read back asynchronously, and the callback for that reply checks them and answers the parked
 * call. What passes is kept in application_ or advertisements_ until the client unregisters it or
 * leaves the bus. connectDevice and disconnectDevice keep the Device1 objects, the subscriptions
 * and the acquired sockets in step with each link. Most sd-bus callbacks find their state through
 * a raw userdata pointer, so whatever is registered that way must keep its address while its slot
 * lives.
 */
#include "fake_bluez.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "sim_loop.h"

namespace {

// Also the prefix of the device paths that connectDevice builds, and the path on which both
// managers are exported.
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapterAddress = "00:1A:7D:DA:71:13";

// Flag names bluetoothd 5.66 accepts on an external characteristic.
const std::set<std::string> kKnownFlags = {
    "broadcast",
    "read",
    "write-without-response",
    "write",
    "notify",
    "indicate",
    "authenticated-signed-writes",
    "extended-properties",
    "reliable-write",
    "writable-auxiliaries",
    "encrypt-read",
    "encrypt-write",
    "encrypt-notify",
    "encrypt-indicate",
    "encrypt-authenticated-read",
    "encrypt-authenticated-write",
    "encrypt-authenticated-notify",
    "encrypt-authenticated-indicate",
    "secure-read",
    "secure-write",
    "secure-notify",
    "secure-indicate",
    "authorize",
};

// bluetoothd's error names and texts (src/error.c, and the messages
// src/gatt-database.c and src/advertising.c pass to btd_error_failed).
struct ErrorText {
    // Compared with the applicationError and advertisingError options to pick the error a run
    // wants to provoke.
    const char* option;
    const char* name;
    // Null where the error has no meaning for an application. With "max" asked for as the
    // application error, onApplicationObjects finds the entry, sees no text and goes on to
    // register the application.
    const char* application;    // the text for RegisterApplication
    const char* advertisement;  // the text for RegisterAdvertisement
};
constexpr ErrorText kErrorTexts[] = {
    {"failed", "org.bluez.Error.Failed", "Failed to register application",
     "Failed to register advertisement"},
    {"already-exists", "org.bluez.Error.AlreadyExists", "Already Exists", "Already Exists"},
    {"invalid-args", "org.bluez.Error.InvalidArguments", "Invalid arguments in method call",
     "Invalid arguments in method call"},
    {"max", "org.bluez.Error.NotPermitted", nullptr, "Maximum advertisements reached"},
};

// A null result means that no error was asked for, and both callers then carry on with the normal
// answer. The pointer refers to the static table, so it never expires.
const ErrorText* errorFor(const std::string& option) {
    for (const auto& e : kErrorTexts) {
        if (option == e.option)
            return &e;
    }
    return nullptr;
}

// The scan response holds 31 bytes; the name's AD header takes 2 of them.
constexpr std::size_t kScanResponseNameBytes = 29;

// What the read-back of an application holds, per object.
struct ServiceObject {
    std::string uuid;
    bool primary = false;
    // Tells a missing Primary apart from one that is false: onApplicationObjects refuses the first
    // and accepts the second as a secondary service.
    bool hasPrimary = false;
};
struct CharacteristicObject {
    std::string uuid;
    // The object path of the owning service, not its UUID; it must match the path of a service in
    // the same reply.
    std::string service;
    std::vector<std::string> flags;
    bool notifyAcquired = false;
    // Registration looks at this presence mark and not at the value beside it, so a NotifyAcquired
    // property that reads false still counts as support for acquiring.
    bool hasNotifyAcquired = false;
};
// Both maps are keyed by object path, so services and characteristics are checked and logged in
// path order, whatever order the client sent them in.
struct ApplicationObjects {
    std::map<std::string, ServiceObject> services;
    std::map<std::string, CharacteristicObject> characteristics;
};

// Reads an a{oa{sa{sv}}} reply and returns a negative errno when it is malformed. Entering a
// container gives 1 for a further entry and 0 at the end of the array, so the loop ends with r at
// 0 on success. A negative r from the body fails the r >= 0 test first, which keeps the original
// error from being overwritten by another enter call.
int readObjects(sd_bus_message* m, ApplicationObjects& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        r = sd_bus_message_read_basic(m, 'o', &path);
        if (r >= 0)
            r = readInterfaces(m, [&](const std::string& interface) {
                if (interface == "org.bluez.GattService1") {
                    auto& service = out.services[path];
                    return readDictionary(m, {{"UUID", &service.uuid},
                                              {"Primary", &service.primary, &service.hasPrimary}});
                }
                if (interface == "org.bluez.GattCharacteristic1") {
                    auto& c = out.characteristics[path];
                    return readDictionary(
                        m, {{"UUID", &c.uuid},
                            {"Service", &c.service},
                            {"Flags", &c.flags},
                            {"NotifyAcquired", &c.notifyAcquired, &c.hasNotifyAcquired}});
                }
                // Interfaces of no interest, such as org.freedesktop.DBus.Properties, still have
                // to be consumed: the read position would otherwise stay on their dictionary and
                // the next read would fail on a type mismatch.
                return sd_bus_message_skip(m, "a{sv}");
            });
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// True for an empty string as well, so callers check the length first. The unsigned char parameter
// matters because isxdigit is undefined for negative values.
bool isHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

bool FakeBlueZ::Characteristic::hasFlag(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The result points into characteristics, so it is good only while this Application and its vector
// stay unchanged.
const FakeBlueZ::Characteristic* FakeBlueZ::Application::find(const std::string& uuid) const {
    for (const auto& c : characteristics) {
        if (c.uuid == uuid)
            return &c;
    }
    return nullptr;
}

// Accepts the short forms of 4 or 8 hex digits and the full form of 36 characters. "180f" passes,
// while "0x180f" fails because its length of 6 matches none of them.
bool FakeBlueZ::validUUID(const std::string& uuid) {
    if (uuid.size() == 4 || uuid.size() == 8)
        return isHex(uuid);
    if (uuid.size() != 36)
        return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both mistakes: a dash position holding something else, and a dash
        // where a digit belongs.
        if (dash != (uuid[i] == '-'))
            return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(uuid[i])))
            return false;
    }
    return true;
}

// ---- vtables

const sd_bus_vtable FakeBlueZ::kAdapterVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", getAdapterProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AddressType", "s", getAdapterProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", getAdapterProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Alias", "s", getAdapterProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Powered", "b", getAdapterProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// SD_BUS_VTABLE_UNPRIVILEGED opens the methods to ordinary clients. Without it, sd-bus itself
// would turn such callers away on a system bus before the handler ran.
const sd_bus_vtable FakeBlueZ::kGattManagerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterApplication", "oa{sv}", "", onRegisterApplication,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnregisterApplication", "o", "", onUnregisterApplication,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The two instance counts carry no flags because they are neither constant nor announced by a
// change signal; a client has to read them again to see a new value.
const sd_bus_vtable FakeBlueZ::kAdvertisingManagerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveInstances", "y", getAdvertisingManagerProperty, 0, 0),
    SD_BUS_PROPERTY("SupportedInstances", "y", getAdvertisingManagerProperty, 0, 0),
    SD_BUS_PROPERTY("SupportedIncludes", "as", getAdvertisingManagerProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("RegisterAdvertisement", "oa{sv}", "", onRegisterAdvertisement,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnregisterAdvertisement", "o", "", onUnregisterAdvertisement,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Registered once per phone with that Device as userdata, whereas the adapter and manager tables
// get the FakeBlueZ. The getters cast without a check, so the two kinds must not be mixed.
const sd_bus_vtable FakeBlueZ::kDeviceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AddressType", "s", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Adapter", "o", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Connected", "b", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Paired", "b", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Bonded", "b", getDeviceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

int FakeBlueZ::getAdapterProperty(sd_bus*, const char*, const char*, const char* property,
                                  sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const std::string name = property;
    if (name == "Address")
        return sd_bus_message_append(reply, "s", kAdapterAddress);
    if (name == "AddressType")
        return sd_bus_message_append(reply, "s", "public");
    if (name == "Name" || name == "Alias")
        return sd_bus_message_append(reply, "s", "kivo-ble-sim");
    // Type b reads an int from the variable arguments, which a bool becomes through promotion.
    if (name == "Powered")
        return sd_bus_message_append(reply, "b", self.powered_);
    return -ENOENT;
}

int FakeBlueZ::getAdvertisingManagerProperty(sd_bus*, const char*, const char*,
                                             const char* property, sd_bus_message* reply,
                                             void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const std::string name = property;
    if (name == "ActiveInstances")
        return sd_bus_message_append(reply, "y", std::uint8_t(self.advertisements_.size()));
    // Reports what is left, not the capacity: with one advertisement registered it is
    // kMaxAdvertisements - 1. A registration still waiting for its read-back shows up in neither
    // count.
    if (name == "SupportedInstances")
        return sd_bus_message_append(
            reply, "y", std::uint8_t(kMaxAdvertisements - int(self.advertisements_.size())));
    // The 3 is the element count that type "as" reads before the strings, so it has to change
    // together with the list.
    if (name == "SupportedIncludes")
        return sd_bus_message_append(reply, "as", 3, "tx-power", "appearance", "local-name");
    return -ENOENT;
}

int FakeBlueZ::getDeviceProperty(sd_bus*, const char*, const char*, const char* property,
                                 sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& device = *static_cast<Device*>(userdata);
    const std::string name = property;
    if (name == "Address")
        return sd_bus_message_append(reply, "s", device.address.c_str());
    if (name == "AddressType")
        return sd_bus_message_append(reply, "s", "random");
    if (name == "Adapter")
        return sd_bus_message_append(reply, "o", kAdapterPath);
    if (name == "Connected")
        return sd_bus_message_append(reply, "b", device.connected);
    // A bond implies pairing, so a phone set up with only bonded true still reports Paired as
    // true.
    if (name == "Paired")
        return sd_bus_message_append(reply, "b", device.pairing.paired || device.pairing.bonded);
    if (name == "Bonded")
        return sd_bus_message_append(reply, "b", device.pairing.bonded);
    return -ENOENT;
}

// ---- set-up

FakeBlueZ::FakeBlueZ(sd_bus* bus, Options options)
    : bus_(bus), event_(sd_bus_get_event(bus)), options_(std::move(options)) {
    powered_ = options_.adapter != AdapterMode::off;
    if (options_.adapter == AdapterMode::noBlueZ) {
        simSay("org.bluez is not on the bus");
        return;
    }
    // Shared by the calls below: each fills it, and keep then stores it in slots_ and clears it
    // for the next one. The argument is evaluated before the body of keep runs, so the capture by
    // reference sees the new slot.
    sd_bus_slot* slot = nullptr;
    // Reads slot only after the call that fills it.
    auto keep = [this, &slot](int r, const char* what) {
        if (r < 0)
            throw std::runtime_error(std::string("cannot export ") + what);
        slots_.emplace_back(slot);
        slot = nullptr;
    };
    // A fallback on "/" catches calls to any path, and no vtables are added in this mode. The name
    // is still taken further down, so a client finds org.bluez present but refusing it.
    if (options_.adapter == AdapterMode::denied) {
        keep(sd_bus_add_fallback(bus_, &slot, "/", onDenied, this), "the denial");
    } else {
        // sd-bus sends InterfacesAdded and InterfacesRemoved from an object manager at or above
        // the object concerned, so the signals in connectDevice and disconnectDevice depend on
        // this one.
        keep(sd_bus_add_object_manager(bus_, &slot, "/"), "the object manager");
        if (options_.adapter != AdapterMode::none) {
            keep(sd_bus_add_object_vtable(bus_, &slot, kAdapterPath, "org.bluez.Adapter1",
                                          kAdapterVTable, this),
                 "the adapter");
            if (options_.adapter != AdapterMode::noManagers) {
                keep(sd_bus_add_object_vtable(bus_, &slot, kAdapterPath, "org.bluez.GattManager1",
                                              kGattManagerVTable, this),
                     "the GATT manager");
                keep(sd_bus_add_object_vtable(bus_, &slot, kAdapterPath,
                                              "org.bluez.LEAdvertisingManager1",
                                              kAdvertisingManagerVTable, this),
                     "the advertising manager");
            }
        }
    }
    // Installed before the name is taken, so that a client which finds org.bluez cannot leave the
    // bus unnoticed. Its registrations would otherwise stay behind.
    keep(sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged, this),
         "the owner watch");
    // Comes after the exports, so a client waiting for the name to appear finds the objects in
    // place. With flags of 0 there is no queueing: if another process owns the name, the call
    // fails and the constructor throws.
    const int r = sd_bus_request_name(bus_, "org.bluez", 0);
    if (r < 0)
        throw std::runtime_error("cannot own org.bluez");
    // Indexed by the value of AdapterMode, so the order here must follow the enum. noBlueZ has
    // already returned and has no text.
    const char* modes[] = {"powered", "off", "none", "no-managers", "denied"};
    simSay(std::string("org.bluez adapter=") + modes[static_cast<int>(options_.adapter)] +
           " bluetoothd=" + generationName());
}

std::string FakeBlueZ::generationName() const {
    switch (options_.generation) {
        case Generation::v5_66:
            return "5.66";
        case Generation::v5_72:
            return "5.72";
        case Generation::v5_76:
            return "5.76";
    }
    return "?";
}

// Releases the notification state first, then the parked registrations, then the phones and last
// the adapter's own exports. Calls that are still parked get no reply from here.
FakeBlueZ::~FakeBlueZ() {
    valueWatch_.reset();
    pendingAcquires_.clear();
    notifyIo_.reset();
    leftIos_.clear();
    clients_.clear();
    unread_.clear();
    pendingApplication_.reset();
    pendingAdvertisements_.clear();
    devices_.clear();
    slots_.clear();
}

// Returning 0 leaves a message that is not a method call to other handlers; a sent error reply
// gives a positive value, which marks the call as handled.
int FakeBlueZ::onDenied(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return 0;
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                      "Rejected send message");
}

void FakeBlueZ::setPowered(bool powered) {
    if (powered_ == powered)
        return;
    // Must change before the signal goes out: sd-bus calls getAdapterProperty to fill in the
    // value, and the old state would be announced otherwise.
    powered_ = powered;
    sd_bus_emit_properties_changed(bus_, kAdapterPath, "org.bluez.Adapter1", "Powered", nullptr);
    simSay(std::string("adapter Powered=") + (powered ? "true" : "false"));
    // Registered applications and advertisements stay; bluetoothd brings the
    // advertisements back when the adapter powers on again.
    for (auto& adv : advertisements_) adv.onAir = powered && advertisingAllowed();
}

// ---- GATT application

void FakeBlueZ::replyError(PendingRegistration& pending, const std::string& name,
                           const std::string& message) {
    // Answers the parked registration call, not the read-back reply that the callbacks have in
    // hand. The message goes through "%s" so that a percent sign in it is not taken as a format.
    sd_bus_reply_method_errorf(pending.call.get(), name.c_str(), "%s", message.c_str());
}

int FakeBlueZ::onRegisterApplication(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char* root = nullptr;
    int r = sd_bus_message_read(m, "o", &root);
    if (r < 0)
        return r;
    // The options are ignored, but skipping them still checks that the dictionary is there and
    // well formed.
    r = sd_bus_message_skip(m, "a{sv}");
    if (r < 0)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments",
                                          "Invalid arguments in method call");
    const std::string sender = sd_bus_message_get_sender(m);
    if ((self.application_ && self.application_->owner == sender &&
         self.application_->root == root) ||
        self.pendingApplication_)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.AlreadyExists", "Already Exists");
    // sd-bus holds the message only for the duration of this handler, so the call is retained to
    // be answered later from onApplicationObjects.
    PendingRegistration pending{retainMessage(m), nullptr, sender, root};
    // Like bluetoothd: read the whole application back before answering.
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_method_async(self.bus_, &slot, sender.c_str(), root,
                                 "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                 onApplicationObjects, &self, "");
    // Returning the negative errno lets sd-bus answer the caller with an error. Nothing has been
    // stored yet, so pendingApplication_ stays free.
    if (r < 0)
        return r;
    // The slot belongs to the pending entry: dropping the entry cancels the outstanding call, and
    // its callback can no longer run.
    pending.readBack.reset(slot);
    self.pendingApplication_ = std::move(pending);
    // A positive return tells sd-bus that the call is taken care of, although its reply is sent
    // later.
    return 1;
}

int FakeBlueZ::onApplicationObjects(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    if (!self.pendingApplication_)
        return 0;
    PendingRegistration pending = std::move(*self.pendingApplication_);
    // A moved-from optional still holds a value. Without this reset every later
    // RegisterApplication would be answered with AlreadyExists, so it is done before any of the
    // returns below.
    self.pendingApplication_.reset();
    // Covers a client that vanished or did not answer in time as well, since sd-bus delivers those
    // cases as error replies to the same callback.
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
        simFail(std::string("GetManagedObjects on the application failed: ") + error->name);
        self.replyError(pending, "org.bluez.Error.Failed", "No valid service object found");
        return 0;
    }
    ApplicationObjects objects;
    if (readObjects(m, objects) < 0) {
        simFail("the application's GetManagedObjects reply is malformed");
        self.replyError(pending, "org.bluez.Error.Failed", "No valid service object found");
        return 0;
    }
    simSay("application read back (GetManagedObjects) from " + pending.path);
    Application app;
    app.owner = pending.owner;
    app.root = pending.path;
    std::string problem;
    std::set<std::string> servicePaths;
    // Services go first because the characteristics are then checked against servicePaths. The
    // first bad service ends the loop, and the reason it leaves in problem stops the
    // characteristics loop too.
    for (const auto& [path, service] : objects.services) {
        if (!validUUID(service.uuid))
            problem = "service without a valid UUID";
        if (!service.hasPrimary)
            problem = "service without Primary";
        if (!problem.empty())
            break;
        servicePaths.insert(path);
        app.serviceUUID = service.uuid;
        app.primary = service.primary;
        simSay(std::string("service ") + app.serviceUUID +
               (app.primary ? " primary" : " secondary"));
    }
    for (const auto& [path, object] : objects.characteristics) {
        if (!problem.empty())
            break;
        Characteristic c;
        c.path = path;
        c.uuid = object.uuid;
        c.flags = object.flags;
        c.notifyAcquired = object.hasNotifyAcquired;
        // The checks on one characteristic do not stop at the first failure, so the last one gives
        // the logged reason. One with a bad UUID and a flag "foo" is reported as "unknown flag
        // foo". It is still logged, and the next round then breaks off.
        if (!validUUID(c.uuid))
            problem = "characteristic without a valid UUID";
        if (!servicePaths.count(object.service))
            problem = "characteristic " + c.uuid + " names no service of the application";
        if (c.flags.empty())
            problem = "characteristic " + c.uuid + " without flags";
        for (const auto& flag : c.flags) {
            if (!kKnownFlags.count(flag))
                problem = "unknown flag " + flag;
        }
        simSay("characteristic " + c.uuid + " flags=" + joined(c.flags) +
               (c.notifyAcquired ? " NotifyAcquired" : ""));
        app.characteristics.push_back(c);
    }
    // A refused first service also leaves servicePaths empty, so the second test keeps its more
    // exact reason. A service without characteristics is accepted.
    if (servicePaths.empty() && problem.empty())
        problem = "no service";
    if (!problem.empty()) {
        simSay("application refused: " + problem);
        // The client gets the same text whatever went wrong; the exact reason appears only in the
        // simulator's output.
        self.replyError(pending, "org.bluez.Error.Failed", "No valid service object found");
        return 0;
    }
    // Applied after validation, so a malformed application is refused for its own problem even
    // when a run asks for an error.
    if (const ErrorText* e = errorFor(self.options_.applicationError); e && e->application) {
        simSay(std::string("application refused on request: ") + e->name);
        self.replyError(pending, e->name, e->application);
        return 0;
    }
    self.application_ = app;
    sd_bus_reply_method_return(pending.call.get(), "");
    simSay("application registered");
    // bluetoothd follows Value of every notifying characteristic.
    self.watchValue();
    return 0;
}

int FakeBlueZ::onUnregisterApplication(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char* root = nullptr;
    const int r = sd_bus_message_read(m, "o", &root);
    if (r < 0)
        return r;
    // Root and owner must both match, so one client cannot unregister the application of another
    // by naming its path.
    if (!self.application_ || self.application_->root != root ||
        self.application_->owner != sd_bus_message_get_sender(m))
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    self.dropApplication();
    simSay("application unregistered");
    return sd_bus_reply_method_return(m, "");
}

// ---- advertisement

int FakeBlueZ::onRegisterAdvertisement(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char* path = nullptr;
    int r = sd_bus_message_read(m, "o", &path);
    if (r < 0)
        return r;
    if (sd_bus_message_skip(m, "a{sv}") < 0)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.InvalidArguments",
                                          "Invalid arguments in method call");
    const std::string sender = sd_bus_message_get_sender(m);
    // Becomes true when the sender has a different path registered or pending. If it holds /adv0,
    // registering /adv0 again returns AlreadyExists, whereas /adv1 is counted in faults_ and the
    // registration still goes on.
    bool held = false;
    for (const auto& adv : self.advertisements_) {
        if (adv.owner == sender && adv.path == path)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.AlreadyExists", "Already Exists");
        held |= adv.owner == sender;
    }
    for (const auto& pending : self.pendingAdvertisements_) {
        if (pending->owner == sender && pending->path == path)
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.AlreadyExists", "Already Exists");
        held |= pending->owner == sender;
    }
    // bluetoothd would accept it, but a run advertises once.
    if (held) {
        ++self.faults_;
        simFail(std::string("a second advertisement registered while ") + sender +
                " still holds one");
    }
    // Here 0 means that no instance is free. A number that was found travels with the pending
    // entry and is copied into the Advertisement when the read-back arrives.
    const int instance = self.freeInstance();
    if (instance == 0)
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted",
                                          "Maximum advertisements reached");
    // Held by pointer because its address is the userdata of the call below and must survive
    // growth of pendingAdvertisements_. It carries &self since the callback receives this entry
    // and not the FakeBlueZ.
    auto pending = std::make_unique<PendingRegistration>(
        PendingRegistration{retainMessage(m), nullptr, sender, path, instance, &self});
    // Like bluetoothd: read the advertisement's properties before answering.
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_method_async(
        self.bus_, &slot, sender.c_str(), path, "org.freedesktop.DBus.Properties", "GetAll",
        onAdvertisementProperties, pending.get(), "s", "org.bluez.LEAdvertisement1");
    if (r < 0)
        return r;
    pending->readBack.reset(slot);
    self.pendingAdvertisements_.push_back(std::move(pending));
    return 1;
}

// Several read-backs can be under way at once, so userdata names the entry this reply belongs to.
// The entry's own slot ties the callback to its lifetime, which keeps key valid on arrival.
int FakeBlueZ::onAdvertisementProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* key = static_cast<PendingRegistration*>(userdata);
    FakeBlueZ& self = *key->bluez;
    auto& list = self.pendingAdvertisements_;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [key](const auto& pending) { return pending.get() == key; });
    if (it == list.end())
        return 0;
    // Moved out before the erase, which destroys the entry that key points to. The local copy
    // holds the parked call until it has been answered.
    PendingRegistration pending = std::move(**it);
    list.erase(it);
    self.advertisementRead(m, std::move(pending));
    return 0;
}

// Runs the checks in order: readable reply, valid content, requested error, adapter power,
// controller state. Each refusal answers the parked call once and returns before advertisements_
// is touched.
void FakeBlueZ::advertisementRead(sd_bus_message* m, PendingRegistration pending) {
    Advertisement adv;
    adv.owner = pending.owner;
    adv.path = pending.path;
    adv.instance = pending.instance;
    if (sd_bus_message_get_error(m) ||
        readDictionary(m, {{"Type", &adv.type},
                           {"LocalName", &adv.localName},
                           {"ServiceUUIDs", &adv.serviceUUIDs}}) < 0) {
        simFail("GetAll on the advertisement failed");
        replyError(pending, "org.bluez.Error.Failed", "Failed to parse advertisement.");
        return;
    }
    simSay("advertisement read back (GetAll) from " + pending.path);
    bool valid = adv.type == "peripheral" || adv.type == "broadcast";
    // An empty list passes; one bad UUID is enough to refuse the whole advertisement.
    for (const auto& uuid : adv.serviceUUIDs) valid = valid && validUUID(uuid);
    if (!valid) {
        simSay("advertisement refused: bad Type or ServiceUUIDs");
        replyError(pending, "org.bluez.Error.Failed", "Failed to parse advertisement.");
        return;
    }
    if (const ErrorText* e = errorFor(options_.advertisingError)) {
        simSay(std::string("advertisement refused on request: ") + e->name);
        replyError(pending, e->name, e->advertisement);
        return;
    }
    // Only new registrations fail while the adapter is off. Those accepted earlier stay in the
    // list, and setPowered puts them back on the air.
    if (!powered_) {
        replyError(pending, "org.bluez.Error.Failed", "Failed to register advertisement");
        return;
    }
    // The kernel sets the instance up (MGMT_OP_ADD_EXT_ADV_PARAMS) only where
    // the controller may advertise in its present state, else Rejected.
    if (!advertisingAllowed()) {
        simSay("advertisement " + pending.path +
               " refused by the kernel: the controller cannot advertise while connected");
        replyError(pending, "org.bluez.Error.Failed", "Failed to register advertisement");
        return;
    }
    // Power and controller state have just been checked, the same two conditions from which
    // setPowered works out onAir.
    adv.onAir = true;
    advertisements_.push_back(adv);
    sd_bus_reply_method_return(pending.call.get(), "");
    simSay("advertising Type=" + adv.type + " LocalName=" + adv.localName +
           " ServiceUUIDs=" + joined(adv.serviceUUIDs));
    if (connectedDevices() > 0)
        simSay("advertisement " + adv.path + " (instance " + std::to_string(adv.instance) +
               ") on the air while a phone is connected");
    // The flags and one 128-bit UUID fill the advertising data; the name goes
    // to the scan response, shortened (a "shortened name") when it does not fit.
    if (adv.localName.size() > kScanResponseNameBytes)
        simSay("scan response carries the shortened name " +
               adv.localName.substr(0, kScanResponseNameBytes));
}

int FakeBlueZ::onUnregisterAdvertisement(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char* path = nullptr;
    const int r = sd_bus_message_read(m, "o", &path);
    if (r < 0)
        return r;
    const std::string sender = sd_bus_message_get_sender(m);
    auto& ads = self.advertisements_;
    const auto it = std::find_if(ads.begin(), ads.end(), [&](const Advertisement& adv) {
        return adv.path == path && adv.owner == sender;
    });
    if (it != ads.end()) {
        ads.erase(it);
        // Counts completed advertisements only; withdrawing a pending one further down does not
        // change it.
        ++self.advertisementsUnregistered_;
        simSay("advertisement unregistered");
        return sd_bus_reply_method_return(m, "");
    }
    // bluetoothd fails a registration that is withdrawn before it completed.
    auto& list = self.pendingAdvertisements_;
    const auto p = std::find_if(list.begin(), list.end(), [&](const auto& pending) {
        return pending->path == path && pending->owner == sender;
    });
    if (p == list.end())
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    // Two calls get an answer here: the parked RegisterAdvertisement fails, and the
    // UnregisterAdvertisement in hand succeeds.
    self.replyError(**p, "org.bluez.Error.Failed", "Failed to complete registration");
    // Also releases the read-back slot, so a late GetAll reply no longer reaches
    // onAdvertisementProperties.
    list.erase(p);
    simSay("pending advertisement withdrawn");
    return sd_bus_reply_method_return(m, "");
}

int FakeBlueZ::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    // Owners are stored as unique names, which begin with a colon, and an empty new owner means
    // the name is gone. A signal with ":1.42", ":1.42" and "" passes; a well-known name changing
    // hands is ignored.
    if (name[0] != ':' || (newOwner && *newOwner))
        return 0;
    // A client that leaves the bus loses its registrations, as with bluetoothd.
    if (self.application_ && self.application_->owner == name) {
        self.dropApplication();
        simSay("application dropped: its owner left the bus");
    }
    self.dropAdvertisementsOf(name);
    return 0;
}

// Clears everything that depended on the application, including sockets and acquires still under
// way, but leaves the phones connected. Each ccc is reset directly and not through cccWritten, as
// no characteristic is left to tell.
void FakeBlueZ::dropApplication() {
    application_.reset();
    valueWatch_.reset();
    pendingAcquires_.clear();
    notifyIo_.reset();
    leftIos_.clear();
    clients_.clear();
    unread_.clear();
    notifyCount_ = 0;
    for (auto& [path, device] : devices_) device->ccc = false;
}

// ---- phones

std::string FakeBlueZ::connectDevice(int number, Pairing pairing, int mtu, Deliver deliver) {
    // Room for 17 characters and the terminator. Only the low byte of number counts: 10 gives an
    // address ending in ":0A", and 1 and 257 name the same phone.
    char address[18];
    std::snprintf(address, sizeof address, "5A:3C:7E:11:22:%02X", number & 0xFF);
    std::string path = std::string(kAdapterPath) + "/dev_" + address;
    // D-Bus object paths allow only letters, digits, underscores and slashes, so the colons of the
    // address have to go.
    std::replace(path.begin(), path.end(), ':', '_');
    // A known path is a bonded phone coming back or one that is still connected, since others are
    // erased when they disconnect. The stored pairing stays in force and the pairing argument is
    // not used.
    if (const auto it = devices_.find(path); it != devices_.end()) {
        Device& device = *it->second;
        device.mtu = mtu;
        device.deliver = std::move(deliver);
        if (!device.connected)
            endSetOnConnection(device);
        // Does nothing for a phone that is still connected; such a call just replaces its MTU and
        // its deliver callback.
        setConnected(device, true);
        return path;
    }
    auto device = std::make_unique<Device>();
    device->owner = this;
    device->path = path;
    device->address = address;
    device->pairing = pairing;
    device->mtu = mtu;
    device->deliver = std::move(deliver);
    sd_bus_slot* slot = nullptr;
    // Passes the raw Device pointer as userdata. Moving the unique_ptr into devices_ later does
    // not move the Device itself, so the pointer stays good.
    if (sd_bus_add_object_vtable(bus_, &slot, path.c_str(), "org.bluez.Device1", kDeviceVTable,
                                 device.get()) < 0)
        throw std::runtime_error("cannot export a device");
    // Ties the exported object to the Device, so erasing the phone from devices_ also withdraws
    // its Device1 interface.
    device->object.reset(slot);
    endSetOnConnection(*device);
    devices_[path] = std::move(device);
    // Sent once the vtable is in place, because sd-bus collects the interfaces and property values
    // for the signal from it.
    sd_bus_emit_object_added(bus_, path.c_str());
    simSay("phone " + path + " connected" +
           (pairing.bonded   ? " (bonded)"
            : pairing.paired ? " (paired, no bond)"
                             : ""));
    return path;
}

void FakeBlueZ::setConnected(Device& device, bool connected) {
    if (device.connected == connected)
        return;
    // Set before the signal for the same reason as powered_: getDeviceProperty supplies the value
    // that is sent.
    device.connected = connected;
    sd_bus_emit_properties_changed(bus_, device.path.c_str(), "org.bluez.Device1", "Connected",
                                   nullptr);
    simSay("phone " + device.path + " Connected=" + (connected ? "true" : "false"));
}

void FakeBlueZ::disconnectDevice(const std::string& path) {
    const auto it = devices_.find(path);
    if (it == devices_.end() || !it->second->connected)
        return;
    Device& device = *it->second;
    // The device's state goes unless it is bonded, and its CCC is cleared
    // through the callback with no phone named (att_disconnected).
    if (!device.pairing.bonded && device.ccc) {
        // A bonded phone skips this branch and keeps its ccc, so it is still subscribed when
        // connectDevice finds it again.
        device.ccc = false;
        cccWritten(nullptr, false, path);
    }
    // Each socket acquired for the phone is shut with its link.
    for (auto s = clients_.begin(); s != clients_.end();) {
        if ((*s)->device != path) {
            ++s;
            continue;
        }
        // Taken out of clients_ before it is closed, so the list does not hold a socket that is
        // being shut. The loop goes on from the position erase returns, as the old iterator is no
        // longer valid.
        std::unique_ptr<NotifySocket> socket = std::move(*s);
        s = clients_.erase(s);
        closeSocket(std::move(socket), " (its link is gone)");
    }
    setConnected(device, false);
    enableAfterDisconnect(device);
    if (!device.pairing.bonded) {
        // Has to come before the erase: sd-bus lists the removed interfaces from the vtable, which
        // goes away with the Device. The device reference is dead after the erase.
        sd_bus_emit_object_removed(bus_, path.c_str());
        devices_.erase(it);
    }
}

// Drops the callback only; the phone keeps its link, its subscription and its object. An unknown
// path is ignored, and a later connectDevice can install a new callback.
void FakeBlueZ::detachDevice(const std::string& path) {
    if (const auto it = devices_.find(path); it != devices_.end())
        it->second->deliver = nullptr;
}
