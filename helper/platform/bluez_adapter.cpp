/*
 * Follows bluetoothd over D-Bus and turns its objects and signals into one PeripheralState, the
 * context's adapterPath, bluezOwner and devices, and the callbacks. start() subscribes to the
 * signals before discover() asks for the managed objects, so changes made during the query are
 * still heard. The static handlers get the BlueZAdapter back through userdata; device properties
 * pass through an ObjectInfo, from which apply() copies them into the context's devices. When the
 * chosen adapter is lost, forget() clears its path and a later discovery may find another.
 */
#include "platform/bluez_adapter.h"

#include <cstring>
#include <optional>
#include <utility>

namespace {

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

// A missing name or one not in the table counts as unsupported. Only AccessDenied gives
// unauthorized, the state in which onInterfacesAdded does not ask again.
PeripheralState stateForDiscoveryError(const char* name) {
    for (const auto& entry : kDiscoveryErrorStates) {
        if (name && std::strcmp(entry.name, name) == 0)
            return entry.state;
    }
    return PeripheralState::unsupported;
}

// The interfaces of one object, and the properties we follow.
struct ObjectInfo {
    bool adapter = false;
    bool gattManager = false;
    bool advertisingManager = false;
    bool device = false;
    bool powered = false;
    BlueZDevice phone;
    bool hasConnected = false, hasPaired = false, hasBonded = false;
};

int readDeviceProperties(sd_bus_message* m, ObjectInfo& info) {
    return readDictionary(m, {{"Connected", &info.phone.connected, &info.hasConnected},
                              {"Paired", &info.phone.paired, &info.hasPaired},
                              {"Bonded", &info.phone.bonded, &info.hasBonded}});
}

// Reads properties only for the adapter and the device. The dictionary of any other interface
// still has to be skipped, or the read position would stay in front of it when the next interface
// is due.
int readObject(sd_bus_message* m, ObjectInfo& info) {
    return readInterfaces(m, [&](const std::string& name) {
        if (name == BlueZNames::adapter) {
            info.adapter = true;
            return readDictionary(m, {{"Powered", &info.powered}});
        }
        if (name == BlueZNames::device) {
            info.device = true;
            return readDeviceProperties(m, info);
        }
        info.gattManager |= name == BlueZNames::gattManager;
        info.advertisingManager |= name == BlueZNames::advertisingManager;
        return sd_bus_message_skip(m, "a{sv}");
    });
}

// Copies just the properties that were present: a message with only Connected=false leaves paired
// and bonded as they were.
void apply(const ObjectInfo& info, BlueZDevice& device) {
    if (info.hasConnected)
        device.connected = info.phone.connected;
    if (info.hasPaired)
        device.paired = info.phone.paired;
    if (info.hasBonded)
        device.bonded = info.phone.bonded;
}

}  // namespace

BlueZAdapter::BlueZAdapter(BlueZContext& context, Callbacks callbacks)
    : context_(context), callbacks_(std::move(callbacks)) {}

void BlueZAdapter::start() {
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

// The slot is kept in slots_ because the match lasts only as long as its slot. The handlers get
// this as userdata, so the object must stay at its address while the slots live.
void BlueZAdapter::addMatch(const char* match, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(context_.bus, &slot, match, handler, nullptr, this) >= 0)
        slots_.emplace_back(slot);
}

// Also called again from the signal handlers. Storing the new slot releases the one before it, so
// an older query still pending is dropped and its answer does not reach onManagedObjects.
void BlueZAdapter::discover() {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(context_.bus, &slot, BlueZNames::service, "/",
                                           BlueZNames::objectManager, "GetManagedObjects",
                                           onManagedObjects, this, "");
    if (r < 0) {
        context_.defer([this] { setState(PeripheralState::unsupported); });
        return;
    }
    discovery_.reset(slot);
}

// Setting the same state twice calls nothing. state_ is stored first, so a callback that asks
// state() gets the new value.
void BlueZAdapter::setState(PeripheralState state) {
    if (state == state_)
        return;
    state_ = state;
    if (callbacks_.stateChanged)
        callbacks_.stateChanged(state);
}

// The path is cleared before adapterLost runs, and adapterLost runs before stateChanged.
// adapterLost is called even when the state stays the same.
void BlueZAdapter::forget(PeripheralState state) {
    context_.adapterPath.clear();
    if (callbacks_.adapterLost)
        callbacks_.adapterLost();
    setState(state);
}

// A connection is reported only on the step from false to true, a disconnect whenever the message
// says Connected=false. With wasConnected true, a repeated Connected=true calls nothing, and a
// change of Paired alone (hasConnected false) calls neither.
void BlueZAdapter::deviceChanged(const std::string& path, bool wasConnected, bool hasConnected,
                                 bool connected) {
    if (hasConnected && !connected && callbacks_.deviceDisconnected)
        callbacks_.deviceDisconnected(path);
    if (hasConnected && connected && !wasConnected && callbacks_.deviceConnected)
        callbacks_.deviceConnected();
}

int BlueZAdapter::onManagedObjects(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
        self.setState(stateForDiscoveryError(error->name));
        return 0;
    }
    if (const char* sender = sd_bus_message_get_sender(m))
        self.context_.bluezOwner = sender;
    std::optional<std::pair<std::string, bool>> adapter;  // path, powered
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    // Entering returns 0 at the end of the array, which ends the loop with r not negative; a
    // negative r means the message could not be read and is caught after the loop.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        ObjectInfo info;
        r = sd_bus_message_read_basic(m, 'o', &path);
        if (r >= 0)
            r = readObject(m, info);
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        if (r < 0)
            break;
        if (info.device)
            apply(info, self.context_.devices[path]);
        // The first object with all three interfaces wins: if the first adapter listed has no
        // advertising manager and the second has one, the second is taken.
        if (!adapter && info.adapter && info.gattManager && info.advertisingManager)
            adapter.emplace(path, info.powered);
    }
    if (r < 0 || !adapter) {
        self.setState(PeripheralState::unsupported);
        return 0;
    }
    // Set before setState, so that the path is already there when stateChanged runs.
    self.context_.adapterPath = adapter->first;
    self.setState(adapter->second ? PeripheralState::poweredOn : PeripheralState::poweredOff);
    return 0;
}

int BlueZAdapter::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    const char* path = sd_bus_message_get_path(m);
    const char* interface = nullptr;
    if (!path || sd_bus_message_read_basic(m, 's', &interface) < 0)
        return 0;
    if (std::strcmp(interface, BlueZNames::adapter) == 0 && path == self.context_.adapterPath) {
        bool powered = false, hasPowered = false;
        // A change of some other adapter property does not carry Powered and must leave the state
        // alone.
        if (readDictionary(m, {{"Powered", &powered, &hasPowered}}) < 0 || !hasPowered)
            return 0;
        self.setState(powered ? PeripheralState::poweredOn : PeripheralState::poweredOff);
    } else if (std::strcmp(interface, BlueZNames::device) == 0) {
        ObjectInfo info;
        if (readDeviceProperties(m, info) < 0)
            return 0;
        BlueZDevice& device = self.context_.devices[path];
        // Read before apply() overwrites it through the reference.
        const bool wasConnected = device.connected;
        apply(info, device);
        // bluetoothd keeps a bonded phone's notification socket past its
        // disconnect; the socket stays ours until bluetoothd closes it.
        self.deviceChanged(path, wasConnected, info.hasConnected, info.phone.connected);
    }
    return 0;
}

int BlueZAdapter::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    const char* path = nullptr;
    ObjectInfo info;
    if (sd_bus_message_read_basic(m, 'o', &path) >= 0 && readObject(m, info) >= 0 && info.device) {
        BlueZDevice& device = self.context_.devices[path];
        const bool wasConnected = device.connected;
        apply(info, device);
        if (info.hasConnected && info.phone.connected)
            self.deviceChanged(path, wasConnected, true, true);
    }
    // Without a usable adapter, look again: one may just have appeared.
    if (self.context_.adapterPath.empty() && self.state_ != PeripheralState::unauthorized)
        self.discover();
    return 0;
}

int BlueZAdapter::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0)
        return 0;
    char** interfaces = nullptr;
    if (sd_bus_message_read_strv(m, &interfaces) < 0)
        return 0;
    bool adapterGone = false, deviceGone = false;
    // sd-bus hands over the array and its strings, so each string and then the array is freed
    // here. The test of i covers a null array.
    for (char** i = interfaces; i && *i; ++i) {
        const std::string name = *i;
        adapterGone |= name == BlueZNames::adapter || name == BlueZNames::gattManager ||
                       name == BlueZNames::advertisingManager;
        deviceGone |= name == BlueZNames::device;
        std::free(*i);
    }
    std::free(interfaces);
    const std::string object = path;
    if (deviceGone) {
        self.context_.devices.erase(object);
        // Removal counts as a disconnect whether or not the phone was connected; the entry is
        // already gone from devices when the callback runs.
        self.deviceChanged(object, true, true, false);
    }
    if (adapterGone && object == self.context_.adapterPath)
        self.forget(PeripheralState::unsupported);
    return 0;
}

// An empty newOwner means that org.bluez has no owner now. The owner and the devices are then
// cleared before forget() runs the callbacks, so these do not see values of the old bluetoothd.
int BlueZAdapter::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    if (std::strcmp(name, BlueZNames::service) != 0)
        return 0;
    if (newOwner && *newOwner) {
        self.context_.bluezOwner = newOwner;
        self.discover();  // bluetoothd is back: registrations start afresh
    } else {
        self.context_.bluezOwner.clear();
        self.context_.devices.clear();
        self.forget(PeripheralState::resetting);
    }
    return 0;
}

int BlueZAdapter::onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdapter*>(userdata);
    self.forget(PeripheralState::unsupported);
    return 0;
}
