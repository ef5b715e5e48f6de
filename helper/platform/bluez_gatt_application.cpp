/*
 * Exports a GATT service over sd-bus, carries bluetoothd's calls to the peripheral's events and
 * brings the answers back. build has to succeed before registerWith, because bluetoothd reads the
 * exported objects while it registers them. The static handlers check the sender, parse the
 * arguments and hand over to a member. Reads, and writes that expect a reply, wait in pending_
 * until respond or a timer settles them. Outgoing values enter through updateValue, which needs a
 * known subscriber and chooses between a socket and a change of Value. No lock guards this state,
 * so calls belong on the thread that runs the event loop.
 */
#include "platform/bluez_gatt_application.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// bluetoothd waits 5 s for an answer to a read or write before the ATT
// transaction fails; a request nobody answered is refused a little earlier.
constexpr std::uint64_t kUnansweredRequestUsec = 4'000'000;

constexpr int kMinimumAttMtu = 23;
// A notification spends one byte on the opcode and two on the attribute handle before the value
// starts.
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
// Serves both the timer and errorNameFor's fallback. Its result field is not compared with
// anything, since the entry stands outside the table.
constexpr AttErrorName kUnanswered = {AttResult::success, "org.bluez.Error.Failed",
                                      "Request not answered"};

const AttErrorName& errorNameFor(AttResult result) {
    for (const auto& entry : kAttErrorNames) {
        if (entry.result == result)
            return entry;
    }
    // A result without an entry of its own still has to end the call with an error, so it goes out
    // as org.bluez.Error.Failed.
    return kUnanswered;
}

int attMtu(int mtu) {
    // RequestOptions starts with an mtu of 0, which becomes 23 here; 185 stays 185. Applying it
    // twice changes nothing, which handleAcquireNotify relies on when it passes an already raised
    // value to centralFor.
    return std::max(mtu, kMinimumAttMtu);
}

Central centralFor(const std::string& device, int mtu) {
    // The second field is the longest value one notification can carry: an mtu of 185 gives 182,
    // and an mtu of 0 gives 23 - 3 = 20.
    return Central{device, attMtu(mtu) - kAttNotificationHeader};
}

std::vector<std::string> flagsFor(std::uint8_t properties) {
    // The names are BlueZ's own spellings of the property bits. Read and notify together give
    // "read", "notify"; bits not tested here add nothing.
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

}  // namespace

// ---- exported objects

const sd_bus_vtable BlueZGattApplication::kServiceVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", getServiceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", getServiceProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Shared by both tables below, so the common members cannot drift apart. UNPRIVILEGED keeps sd-bus
// from filtering callers by privilege; the method handlers compare the sender with bluetoothd's
// name themselves.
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

// For characteristics without the notify property: bluetoothd finds no AcquireNotify or
// StartNotify on them to call.
const sd_bus_vtable BlueZGattApplication::kCharacteristicVTable[] = {
    SD_BUS_VTABLE_START(0), KIVO_CHARACTERISTIC_MEMBERS, SD_BUS_VTABLE_END};

// NotifyAcquired tells bluetoothd to hand notifications over a socket (AcquireNotify).
const sd_bus_vtable BlueZGattApplication::kNotifyingCharacteristicVTable[] = {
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

bool BlueZGattApplication::Characteristic::knows(const std::string& device) const {
    // Only the id is compared, so a phone that comes back with another mtu still counts as the
    // same subscriber.
    return std::any_of(subscribers.begin(), subscribers.end(),
                       [&](const Central& c) { return c.id == device; });
}

// The number comes from the shared context, so applications on the same bus get different roots:
// with the counter at 1 this one is /kivoseltra/app1 and the next /kivoseltra/app2.
BlueZGattApplication::BlueZGattApplication(BlueZContext& context)
    : context_(context),
      root_(std::string(BlueZNames::objectRoot) + "/app" +
            std::to_string(context.nextObjectNumber++)) {}

BlueZGattApplication::~BlueZGattApplication() {
    // Requests hold messages of the bus; answer nothing more.
    pending_.clear();
}

int BlueZGattApplication::build(const GattServiceSpec& spec) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_manager(context_.bus, &slot, root_.c_str());
    if (r < 0)
        return r;
    // The slot is handed over before the variable is used again; an object stays exported only as
    // long as its slot is held.
    objectManager_.reset(slot);

    auto service = std::make_unique<Service>();
    service->path = root_ + "/service0";
    service->uuid = spec.uuid;
    service->primary = spec.primary;
    // sd-bus keeps the raw pointer as userdata for the handlers. The object lives behind a
    // unique_ptr, so its address survives the move into the vector; storing it by value would
    // leave sd-bus with a stale pointer.
    r = sd_bus_add_object_vtable(context_.bus, &slot, service->path.c_str(),
                                 BlueZNames::gattService, kServiceVTable, service.get());
    if (r < 0)
        return r;
    service->object.reset(slot);

    for (std::size_t i = 0; i < spec.characteristics.size(); ++i) {
        const auto& c = spec.characteristics[i];
        auto chr = std::make_unique<Characteristic>();
        chr->app = this;
        // The second characteristic of the first application gets /kivoseltra/app1/service0/char1.
        // The path has to lie below root_ for the object manager there to list it.
        chr->path = service->path + "/char" + std::to_string(i);
        chr->uuid = c.uuid;
        chr->servicePath = service->path;
        chr->properties = c.properties;
        chr->flags = flagsFor(c.properties);
        const sd_bus_vtable* vtable =
            chr->notifiable() ? kNotifyingCharacteristicVTable : kCharacteristicVTable;
        r = sd_bus_add_object_vtable(context_.bus, &slot, chr->path.c_str(),
                                     BlueZNames::gattCharacteristic, vtable, chr.get());
        if (r < 0)
            return r;
        chr->object.reset(slot);
        characteristics_.push_back(std::move(chr));
    }
    services_.push_back(std::move(service));
    return 0;
}

int BlueZGattApplication::registerWith() {
    // bluetoothd reads the application back (GetManagedObjects) before it answers.
    sd_bus_slot* slot = nullptr;
    // The call is asynchronous because bluetoothd calls back into this process before it replies;
    // a blocking call would keep the loop from serving it. The final 0 is the entry count of an
    // empty options dictionary.
    const int r = sd_bus_call_method_async(context_.bus, &slot, BlueZNames::service,
                                           context_.adapterPath.c_str(), BlueZNames::gattManager,
                                           "RegisterApplication", onRegistered, this, "oa{sv}",
                                           root_.c_str(), 0);
    if (r < 0)
        return r;
    // Holding the slot ties the callback to this object: once the slot is released, onRegistered
    // can no longer run with a dangling this.
    registration_.reset(slot);
    return 0;
}

int BlueZGattApplication::onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<BlueZGattApplication*>(userdata);
    const std::optional<std::string> failure = replyFailure(m);
    // Set before the event goes out, so a handler that calls unregister right away finds the right
    // state.
    self.registered_ = !failure;
    if (self.context_.events)
        self.context_.events->peripheralDidAddService(failure);
    return 0;
}

void BlueZGattApplication::unregister() {
    // The lists are cleared directly instead of through removeSubscriber, which would send events.
    // Dropping the sockets also drops their watches, so no onNotifySocket call follows.
    for (auto& chr : characteristics_) {
        chr->subscribers.clear();
        chr->sockets.clear();
    }
    // registration_ counts as well, so a registration whose answer is still on its way is
    // withdrawn too.
    if (context_.ready() && (registered_ || registration_)) {
        // Fire and forget: bluetoothd also drops it when our connection closes.
        sd_bus_call_method_async(context_.bus, nullptr, BlueZNames::service,
                                 context_.adapterPath.c_str(), BlueZNames::gattManager,
                                 "UnregisterApplication", nullptr, nullptr, "o", root_.c_str());
    }
    registered_ = false;
}

int BlueZGattApplication::getServiceProperty(sd_bus*, const char*, const char*,
                                             const char* property, sd_bus_message* reply,
                                             void* userdata, sd_bus_error*) {
    const auto& service = *static_cast<Service*>(userdata);
    if (std::strcmp(property, "UUID") == 0)
        return sd_bus_message_append(reply, "s", service.uuid.c_str());
    if (std::strcmp(property, "Primary") == 0)
        return sd_bus_message_append(reply, "b", service.primary ? 1 : 0);
    return -ENOENT;
}

int BlueZGattApplication::getCharacteristicProperty(sd_bus*, const char*, const char*,
                                                    const char* property, sd_bus_message* reply,
                                                    void* userdata, sd_bus_error*) {
    // sd-bus calls this for a Get and also while it builds a PropertiesChanged signal, so values
    // come from the current state: whoever emits a change has to update the fields first.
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
        return sd_bus_message_append(reply, "b", !chr.sockets.empty());
    if (name == "Notifying")
        return sd_bus_message_append(reply, "b", chr.notifying());
    return -ENOENT;
}

// ---- method calls from bluetoothd

int BlueZGattApplication::readOptions(sd_bus_message* m, RequestOptions& options) {
    return readDictionary(
        m, {{"device", &options.device}, {"mtu", &options.mtu}, {"offset", &options.offset}});
}

int BlueZGattApplication::onReadValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.app->context_.fromBluetoothd(m))
        return refuseCaller(m);
    RequestOptions options;
    const int r = readOptions(m, options);
    if (r < 0)
        return r;
    return chr.app->handleRead(m, chr, options);
}

int BlueZGattApplication::onWriteValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.app->context_.fromBluetoothd(m))
        return refuseCaller(m);
    const void* data = nullptr;
    std::size_t size = 0;
    // Arguments are read in the order of the signature "aya{sv}": the bytes first, then the
    // options.
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0)
        return r;
    RequestOptions options;
    r = readOptions(m, options);
    if (r < 0)
        return r;
    // data points into the message, so the bytes are copied into a Bytes that can outlive it.
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return chr.app->handleWrite(m, chr, Bytes(bytes, bytes + size), options);
}

int BlueZGattApplication::onAcquireNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.app->context_.fromBluetoothd(m))
        return refuseCaller(m);
    RequestOptions options;
    const int r = readOptions(m, options);
    if (r < 0)
        return r;
    return chr.app->handleAcquireNotify(m, chr, options);
}

int BlueZGattApplication::onStartNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.app->context_.fromBluetoothd(m))
        return refuseCaller(m);
    // A repeated StartNotify is acknowledged without a second signal, since nothing changed.
    if (!chr.started) {
        // The subscriber is not named here; it is whoever writes next.
        chr.started = true;
        chr.app->emitNotifyState(chr);
    }
    return sd_bus_reply_method_return(m, "");
}

int BlueZGattApplication::onStopNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& chr = *static_cast<Characteristic*>(userdata);
    if (!chr.app->context_.fromBluetoothd(m))
        return refuseCaller(m);
    const int r = sd_bus_reply_method_return(m, "");
    if (chr.started) {
        // Cleared before the signal, because the getter computes Notifying from it. Notifying can
        // still read true afterwards if a socket is open.
        chr.started = false;
        chr.app->emitNotifyState(chr);
        // bluetoothd counts no subscriber any more.
        chr.app->removeAllSubscribers(chr);
    }
    return r;
}

// ---- requests

int BlueZGattApplication::startRequest(sd_bus_message* m, RequestId id, bool isRead) {
    auto request = std::make_unique<PendingRequest>();
    request->app = this;
    request->id = id;
    request->isRead = isRead;
    // Keeps the call message alive after the handler returns; the later reply is built from it.
    request->call = retainMessage(m);
    sd_event_source* timer = nullptr;
    // The timer gets the request's raw address, which stays the same when the unique_ptr moves
    // into the map. If the timer cannot be added, the request is dropped here and the negative
    // errno goes back to sd-bus.
    const int r =
        sd_event_add_time_relative(context_.event, &timer, CLOCK_MONOTONIC, kUnansweredRequestUsec,
                                   0, onRequestUnanswered, request.get());
    if (r < 0)
        return r;
    request->timer.reset(timer);
    pending_[id] = std::move(request);
    return 0;
}

int BlueZGattApplication::onRequestUnanswered(sd_event_source*, std::uint64_t, void* userdata) {
    auto& request = *static_cast<PendingRequest*>(userdata);
    // answerError erases the request, and this timer with it, so nothing may touch request after
    // this call. The id is passed by value for that reason.
    request.app->answerError(request.id, kUnanswered.name, kUnanswered.message);
    return 0;
}

void BlueZGattApplication::answerError(RequestId id, const char* name, const char* message) {
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    sd_bus_reply_method_errorf(it->second->call.get(), name, "%s", message);
    // Erasing also releases the timer, so the same call is not answered a second time.
    pending_.erase(it);
}

int BlueZGattApplication::handleWrite(sd_bus_message* m, Characteristic& chr, Bytes value,
                                      const RequestOptions& options) {
    if (!chr.writable())
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Write not permitted");
    // A write gets an id even when no reply is wanted; respond then finds nothing under it and
    // returns false.
    const RequestId id = context_.nextRequestId++;
    // On a characteristic with "write-without-response" bluetoothd sends every
    // write without waiting for us and has acknowledged it to the phone already;
    // answer only when the call asks for it.
    if (sd_bus_message_get_expect_reply(m) > 0) {
        // Stored before the event is sent, so that an answer given from inside didReceiveWrites
        // already finds the request in pending_.
        const int r = startRequest(m, id, false);
        if (r < 0)
            return r;
    }
    const Central writer = centralFor(options.device, options.mtu);
    // Comes before the write event, so a subscription inferred from this write is reported first
    // and an answer by notification has a subscriber to go to.
    noteWriter(writer);
    if (context_.events) {
        WriteRequest request;
        request.id = id;
        request.central = writer;
        request.characteristicUUID = chr.uuid;
        request.offset = options.offset;
        request.value = std::move(value);
        context_.events->didReceiveWrites({request});
    }
    // A positive result tells sd-bus that the call is taken care of, although the reply may be
    // sent later.
    return 1;
}

int BlueZGattApplication::handleRead(sd_bus_message* m, Characteristic& chr,
                                     const RequestOptions& options) {
    if (!chr.readable())
        return sd_bus_reply_method_errorf(m, "org.bluez.Error.NotPermitted", "Read not permitted");
    const RequestId id = context_.nextRequestId++;
    const int r = startRequest(m, id, true);
    if (r < 0)
        return r;
    // Without a receiver the request simply stays in pending_, and the timer refuses it after
    // about 4 seconds.
    if (context_.events) {
        ReadRequest request;
        request.id = id;
        request.central = centralFor(options.device, options.mtu);
        request.characteristicUUID = chr.uuid;
        request.offset = options.offset;
        context_.events->didReceiveRead(request);
    }
    return 1;
}

bool BlueZGattApplication::respond(RequestId id, AttResult result, const Bytes& value) {
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return false;  // another application's, a write sent without reply, or answered
    if (result != AttResult::success) {
        const AttErrorName& error = errorNameFor(result);
        // answerError looks the id up again and erases the entry, which makes the iterator
        // invalid; hence the return straight after.
        answerError(id, error.name, error.message);
        return true;
    }
    auto& request = *it->second;
    if (!request.isRead) {
        sd_bus_reply_method_return(request.call.get(), "");
    } else {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(request.call.get(), &reply) >= 0) {
            // Owns the reply from here on, so its reference is released whether or not the append
            // works.
            SdBusMessagePtr owned(reply);
            if (sd_bus_message_append_array(reply, 'y', value.data(), value.size()) >= 0)
                sd_bus_send(nullptr, reply, nullptr);
        }
    }
    // Ends the wait for this id: the timer goes with the request, and a second respond with the
    // same id returns false.
    pending_.erase(it);
    return true;
}

// ---- subscriptions

void BlueZGattApplication::noteWriter(const Central& writer) {
    if (writer.id.empty())
        return;
    // Looks at all notifiable characteristics, not just the one written to, because a phone may
    // write to one and be notified through another.
    for (auto& chr : characteristics_) {
        // After a StartNotify with no subscribers, the first writer is taken as the unnamed
        // subscriber. A second phone writing later finds the list filled, so it is added only if
        // it is connected and bonded.
        if (!chr->notifiable() || chr->knows(writer.id))
            continue;
        // Notifications are on for someone bluetoothd did not name (StartNotify,
        // or a socket acquired without a device): the writer is that someone.
        const bool unnamed =
            chr->subscribers.empty() &&
            (chr->started || std::any_of(chr->sockets.begin(), chr->sockets.end(),
                                         [](const auto& s) { return s->device.empty(); }));
        // A bonded phone's subscription survived its disconnect in bluetoothd,
        // which therefore asks us nothing when it comes back.
        if (unnamed || context_.connectedAndBonded(writer.id))
            addSubscriber(*chr, writer);
    }
}

void BlueZGattApplication::adoptHiddenSubscription(const Central& central) {
    if (central.id.empty() || !context_.connected(central.id))
        return;
    for (auto& chr : characteristics_) {
        // Unlike noteWriter, this does not ask for an empty subscriber list: a second phone can be
        // adopted while the first is still being served.
        if (!chr->notifiable() || chr->knows(central.id))
            continue;
        // A bond keeps its notifications on; a running socket before 5.69 takes
        // in another phone with a count and no call.
        if (context_.connectedAndBonded(central.id) || chr->notifying())
            addSubscriber(*chr, central);
    }
}

void BlueZGattApplication::addSubscriber(Characteristic& chr, const Central& central) {
    for (auto& known : chr.subscribers) {
        // A known phone only has its value length refreshed, so one subscription is reported once
        // even if AcquireNotify repeats with another mtu.
        if (known.id == central.id) {
            known.maximumUpdateValueLength = central.maximumUpdateValueLength;
            return;
        }
    }
    // Added before the event, so a handler that sends a value at once passes the knows check in
    // updateValue.
    chr.subscribers.push_back(central);
    if (context_.events)
        context_.events->centralDidSubscribe(central);
}

// device is taken by value because removeAllSubscribers passes the id of the very element erased
// here; a reference would dangle.
void BlueZGattApplication::removeSubscriber(Characteristic& chr, std::string device) {
    const auto it = std::find_if(chr.subscribers.begin(), chr.subscribers.end(),
                                 [&](const Central& c) { return c.id == device; });
    if (it == chr.subscribers.end())
        return;
    // Copied before the erase, since the event still needs the whole Central.
    const Central gone = *it;
    chr.subscribers.erase(it);
    if (context_.events)
        context_.events->centralDidUnsubscribe(gone);
}

void BlueZGattApplication::removeAllSubscribers(Characteristic& chr) {
    while (!chr.subscribers.empty()) removeSubscriber(chr, chr.subscribers.front().id);
}

void BlueZGattApplication::deviceDisconnected(const std::string& devicePath) {
    for (auto& chr : characteristics_) {
        // bluetoothd never reads nor closes a repeated acquire's socket: ours
        // goes with the phone. A socket bluetoothd keeps stays open.
        const auto before = chr->sockets.size();
        // Sockets with read set are kept even for this phone, because bluetoothd may go on using
        // them after the disconnect.
        std::erase_if(chr->sockets,
                      [&](const auto& s) { return s->device == devicePath && !s->read; });
        if (chr->sockets.size() != before)
            emitNotifyState(*chr);
        // Once the phone is no longer a subscriber, updateValue drops values for it even if its
        // socket is still open.
        removeSubscriber(*chr, devicePath);
    }
}

bool BlueZGattApplication::hungUp(const NotifySocket& socket) const {
    // The zero timeout makes this a check of the present moment that does not block the loop.
    pollfd entry{socket.fd.get(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int BlueZGattApplication::handleAcquireNotify(sd_bus_message* m, Characteristic& chr,
                                              const RequestOptions& options) {
    int fds[2];
    // SEQPACKET keeps message boundaries, so each send arrives as one whole notification value.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return -errno;
    UniqueFd ours(fds[0]);
    // Our copy of their end closes when this function returns. While it stayed open, bluetoothd
    // closing its own copy would not show up as a hang-up on ours.
    UniqueFd theirs(fds[1]);
    const int sendBuffer = kNotifySocketSendBuffer;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    // bluetoothd closes a socket before it acquires again for a CCC turned off
    // and on; one still open means the first answer was still on its way, and
    // bluetoothd goes on reading that one.
    NotifySocket* older = socketFor(chr, options.device);
    // bluetoothd may have closed the older socket before the loop got round to onNotifySocket.
    // Without this check the new socket would be marked unread and its values would take the way
    // through Value.
    if (older && hungUp(*older)) {
        socketClosed(*older);
        older = nullptr;
    }
    auto socket = std::make_unique<NotifySocket>();
    sd_event_source* watch = nullptr;
    // Writability is not watched yet: an idle socket is nearly always writable and would wake the
    // loop constantly.
    int r = sd_event_add_io(context_.event, &watch, ours.get(), EPOLLRDHUP, onNotifySocket,
                            socket.get());
    if (r < 0)
        return r;
    // Declared after ours, so on an early return the watch is removed before its descriptor is
    // closed.
    SdEventSourcePtr ownedWatch(watch);

    const int mtu = attMtu(options.mtu);
    // The reply carries a duplicate of their end; ours stays here.
    r = sd_bus_reply_method_return(m, "hq", theirs.get(), static_cast<std::uint16_t>(mtu));
    if (r < 0)
        return r;

    // chr changes only after the reply has succeeded; a failed reply leaves no socket, signal or
    // subscriber behind.
    socket->characteristic = &chr;
    socket->device = options.device;
    socket->watch = std::move(ownedWatch);
    socket->fd = std::move(ours);
    // First acquire: older is null and read is true. Repeated acquire with the first socket still
    // open: read is false, and socketFor passes over the new one.
    socket->read = older == nullptr;
    chr.sockets.push_back(std::move(socket));
    emitNotifyState(chr);
    // With no device named there is nobody to report yet; noteWriter assigns the subscription to
    // the next phone that writes.
    if (!options.device.empty())
        addSubscriber(chr, centralFor(options.device, mtu));
    return 1;
}

int BlueZGattApplication::onNotifySocket(sd_event_source* source, int, std::uint32_t revents,
                                         void* userdata) {
    auto& socket = *static_cast<NotifySocket*>(userdata);
    Characteristic& chr = *socket.characteristic;
    // Tested before EPOLLOUT because a closed socket can be reported as writable too. socketClosed
    // destroys the socket, so it is not used after that.
    if (revents & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
        chr.app->socketClosed(socket);
        return 0;
    }
    if (revents & EPOLLOUT) {
        // Disarmed and cleared before the event: a handler that sends again may be refused again,
        // and updateValue then arms EPOLLOUT anew. Doing this afterwards would wipe out that new
        // wait.
        sd_event_source_set_io_events(source, EPOLLRDHUP);
        socket.refused = false;
        if (chr.app->context_.events)
            chr.app->context_.events->readyToUpdateSubscribers();
    }
    return 0;
}

void BlueZGattApplication::socketClosed(NotifySocket& socket) {
    Characteristic& chr = *socket.characteristic;
    // Read before the erase, which frees the socket. The characteristic outlives it, so chr stays
    // valid.
    const bool awaited = socket.refused;
    std::erase_if(chr.sockets, [&](const auto& s) { return s.get() == &socket; });
    emitNotifyState(chr);
    // A refused value waits for readiness that this socket will never bring;
    // it can go another way now.
    if (awaited && context_.events) {
        // Deferred because updateValue may be the caller and still in the middle of sending. The
        // weak pointer expires with the application, so a late run does nothing.
        context_.defer([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock() && context_.events)
                context_.events->readyToUpdateSubscribers();
        });
    }
}

BlueZGattApplication::NotifySocket* BlueZGattApplication::socketFor(Characteristic& chr,
                                                                    const std::string& device) {
    for (auto& s : chr.sockets) {
        // A socket with read false is skipped, so once the older one closes this returns null for
        // the phone and values go through Value.
        if (s->device == device && s->read)
            return s.get();
    }
    return nullptr;
}

void BlueZGattApplication::emitNotifyState(const Characteristic& chr) {
    if (context_.bus)
        sd_bus_emit_properties_changed(context_.bus, chr.path.c_str(),
                                       BlueZNames::gattCharacteristic, "NotifyAcquired",
                                       "Notifying", nullptr);
}

BlueZGattApplication::Characteristic* BlueZGattApplication::findByPath(const std::string& path) {
    for (auto& chr : characteristics_) {
        if (chr->path == path)
            return chr.get();
    }
    return nullptr;
}

std::optional<bool> BlueZGattApplication::updateValue(const Bytes& value, const std::string& uuid,
                                                      const Central& central) {
    Characteristic* chr = nullptr;
    for (auto& c : characteristics_) {
        if (c->uuid == uuid && c->notifiable())
            chr = c.get();
    }
    if (!chr)
        return std::nullopt;
    // Nobody to deliver to: the value is dropped, not refused.
    if (!chr->knows(central.id))
        return true;
    // The phone's own socket, else one bluetoothd acquired without naming a device.
    NotifySocket* socket = socketFor(*chr, central.id);
    if (!socket)
        socket = socketFor(*chr, "");
    // Repeats only after EINTR; the other outcomes return or clear socket.
    while (socket) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t sent =
            ::send(socket->fd.get(), value.data(), value.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return true;
        if (errno == EINTR)
            continue;
        // A full queue is a refusal, not a loss: false tells the caller to keep the value, and
        // EPOLLOUT leads to readyToUpdateSubscribers once there is room.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            socket->refused = true;
            sd_event_source_set_io_events(socket->watch.get(), EPOLLRDHUP | EPOLLOUT);
            return false;
        }
        // bluetoothd has let go of it: the value goes the other way.
        socketClosed(*socket);
        // socketClosed has freed the object; null ends the loop and lets the value fall through to
        // the signal below.
        socket = nullptr;
    }
    // bluetoothd notifies every subscribed phone of a change of Value.
    chr->value = value;
    // Sent after chr->value is set, because sd-bus fetches the bytes through
    // getCharacteristicProperty while it builds the signal.
    sd_bus_emit_properties_changed(context_.bus, chr->path.c_str(), BlueZNames::gattCharacteristic,
                                   "Value", nullptr);
    return true;
}
