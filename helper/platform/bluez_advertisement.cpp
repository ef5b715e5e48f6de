/*
 * Exports one advertisement object on the bus and registers it with the adapter's advertising
 * manager. start() exports and then asks; bluetoothd reads the values through getProperty, and its
 * answer reaches onRegistered, which passes it to answer_. registration_ is set while that answer
 * is pending and registered_ once it was a success, and unregister() uses both to decide whether
 * there is something to withdraw. context_.adapterPath has to be set before start().
 */
#include "platform/bluez_advertisement.h"

#include <cerrno>
#include <optional>
#include <utility>

const sd_bus_vtable BlueZAdvertisement::kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // bluetoothd puts the name into the scan response, shortened when it does not fit.
    SD_BUS_PROPERTY("LocalName", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // Sets the general-discoverable flag, which phones need to list the device
    // even when the adapter itself is not discoverable.
    SD_BUS_PROPERTY("Discoverable", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Release", "", "", onRelease,
                  SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_METHOD_NO_REPLY),
    SD_BUS_VTABLE_END};

// Takes the next number from the context, so that each object has its own path: with
// nextObjectNumber at 3 the path ends in /advertisement3 and the counter becomes 4.
BlueZAdvertisement::BlueZAdvertisement(BlueZContext& context, std::string localName,
                                       std::string serviceUUID, Answer answer)
    : context_(context),
      path_(std::string(BlueZNames::objectRoot) + "/advertisement" +
            std::to_string(context.nextObjectNumber++)),
      localName_(std::move(localName)),
      serviceUUIDs_{std::move(serviceUUID)},
      answer_(std::move(answer)) {}

// The object has to be on the bus before the call goes out. The 0 after the path sends an empty
// options dictionary. A failed call leaves the object exported, held by object_.
int BlueZAdvertisement::start() {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(context_.bus, &slot, path_.c_str(), BlueZNames::advertisement,
                                     kVTable, this);
    if (r < 0)
        return r;
    object_.reset(slot);
    // bluetoothd reads the advertisement back (GetAll) before it answers.
    r = sd_bus_call_method_async(context_.bus, &slot, BlueZNames::service,
                                 context_.adapterPath.c_str(), BlueZNames::advertisingManager,
                                 "RegisterAdvertisement", onRegistered, this, "oa{sv}",
                                 path_.c_str(), 0);
    if (r < 0)
        return r;
    registration_.reset(slot);
    return 0;
}

void BlueZAdvertisement::unregister() {
    // A registration still pending is withdrawn too. No handler is given for the reply, so its
    // outcome is not seen.
    if (context_.ready() && (registered_ || registration_))
        sd_bus_call_method_async(context_.bus, nullptr, BlueZNames::service,
                                 context_.adapterPath.c_str(), BlueZNames::advertisingManager,
                                 "UnregisterAdvertisement", nullptr, nullptr, "o", path_.c_str());
    // bluetoothd fails a pending registration it is asked to withdraw; that
    // answer is for nobody.
    registration_.reset();
    registered_ = false;
}

int BlueZAdvertisement::getProperty(sd_bus*, const char*, const char*, const char* property,
                                    sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto& self = *static_cast<BlueZAdvertisement*>(userdata);
    const std::string name = property;
    if (name == "Type")
        return sd_bus_message_append(reply, "s", "peripheral");
    if (name == "ServiceUUIDs")
        return appendStrings(reply, self.serviceUUIDs_);
    if (name == "LocalName")
        return sd_bus_message_append(reply, "s", self.localName_.c_str());
    if (name == "Discoverable")
        return sd_bus_message_append(reply, "b", 1);
    return -ENOENT;
}

// Once registered_ is false here, a later unregister() sends nothing unless a registration is
// pending.
int BlueZAdvertisement::onRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdvertisement*>(userdata);
    if (!self.context_.fromBluetoothd(m))
        return refuseCaller(m);
    // bluetoothd dropped the advertisement on its own (it timed out, or the
    // adapter went away).
    self.registered_ = false;
    if (sd_bus_message_get_expect_reply(m) > 0)
        return sd_bus_reply_method_return(m, "");
    return 1;
}

int BlueZAdvertisement::onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZAdvertisement*>(userdata);
    const std::optional<std::string> failure = replyFailure(m);
    // Both marks are settled before answer_ runs, so that it finds them up to date: after a
    // refusal both are clear and an unregister() sends nothing.
    self.registered_ = !failure;
    self.registration_.reset();
    if (self.answer_)
        self.answer_(failure);
    return 0;
}
