/*
 * Checks callers and phones against the shared context, and wraps the sd-bus steps of refusing a
 * call, reading the error out of a reply and writing a string array, so that callers only pass
 * results on.
 */
#include "platform/bluez_context.h"

bool BlueZContext::fromBluetoothd(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr && !bluezOwner.empty() && bluezOwner == sender;
}

bool BlueZContext::connectedAndBonded(const std::string& path) const {
    // find leaves the map as it is: an unknown path answers false and adds no entry.
    const auto it = devices.find(path);
    return it != devices.end() && it->second.connected && it->second.bonded;
}

bool BlueZContext::connected(const std::string& path) const {
    const auto it = devices.find(path);
    return it != devices.end() && it->second.connected;
}

int refuseCaller(sd_bus_message* m) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                      "Only bluetoothd may call this method");
}

std::string describeError(const sd_bus_error* error) {
    if (error->message && *error->message)
        return error->message;
    return error->name ? error->name : "unknown error";
}

std::optional<std::string> replyFailure(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr)
        return std::nullopt;
    return describeError(error);
}

int appendStrings(sd_bus_message* m, const std::vector<std::string>& strings) {
    // r carries the first failure out of the loop; an empty vector skips the loop and still gives
    // a valid empty array.
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& s : strings) {
        if (r < 0)
            return r;
        r = sd_bus_message_append(m, "s", s.c_str());
    }
    if (r < 0)
        return r;
    return sd_bus_message_close_container(m);
}
