/*
 * Plays the phone's side of a GATT exchange: it calls the server's characteristics over D-Bus and
 * collects the notifications that the fake bluetoothd passes on. connect() has to come first,
 * because it yields the device path that the writes, reads and subscriptions carry. Calls that
 * expect an answer are sent asynchronously while the loop runs up to a deadline, so the fake and
 * the server can make progress meanwhile. Incoming values go through takeValue() into the
 * assembler, and finished messages queue up for nextMessage().
 */
#include "phone.h"

namespace {

constexpr double kAttTimeoutSeconds = 5.0;
// 6 seconds in microseconds, longer than the 5 of the ATT limit, so that sd-bus does not report
// its own timeout first.
constexpr std::uint64_t kCallTimeoutUsec = 6'000'000;

}  // namespace

Phone::Phone(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, int number, Options options)
    : loop_(loop), bus_(bus), bluez_(bluez), number_(number), options_(options) {}

Phone::~Phone() {
    // A phone that walks away disconnects, as the radio link would drop.
    if (connected_)
        disconnect();
    // path_ outlives disconnect(), so a phone that had already left is still detached; one that
    // never connected has nothing to detach.
    if (!path_.empty())
        bluez_.detachDevice(path_);
}

const FakeBlueZ::Characteristic* Phone::characteristic(const std::string& uuid) const {
    const auto& app = bluez_.application();
    return app ? app->find(uuid) : nullptr;
}

// Clears what the last link left behind, so half a message can't be joined to new data. received_
// and lastValue_ are kept and span reconnects.
void Phone::connect() {
    assembler_.reset();
    messages_.clear();
    viaSocket_ = viaValue_ = 0;
    // The callback holds this, which is one reason a Phone must not be copied.
    path_ = bluez_.connectDevice(
        number_, {options_.paired, options_.bonded}, options_.mtu,
        [this](const SimPhone::Bytes& value, const char* via) { takeValue(value, via); });
    connected_ = true;
}

void Phone::disconnect() {
    bluez_.disconnectDevice(path_);
    connected_ = false;
    assembler_.reset();
    messages_.clear();
}

// The first failing step skips the others, and its negative result makes the caller give up on the
// whole call.
int Phone::appendOptions(sd_bus_message* m, int offset) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "device", "o", path_.c_str());
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "link", "s", "LE");
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "mtu", "q", std::uint16_t(options_.mtu));
    if (r >= 0 && offset != 0)
        r = sd_bus_message_append(m, "{sv}", "offset", "q", std::uint16_t(offset));
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

bool Phone::subscribe() {
    assembler_.reset();
    bluez_.enableNotifications(path_, options_.forceStartNotify);
    return awaitNotifications();
}

// The loop does not run between these three calls, so no answer to the first can be handled before
// the last is made.
bool Phone::subscribeTwiceInARow() {
    assembler_.reset();
    bluez_.enableNotifications(path_, options_.forceStartNotify);
    bluez_.disableNotifications(path_);
    bluez_.enableNotifications(path_, options_.forceStartNotify);
    return awaitNotifications();
}

bool Phone::awaitNotifications() {
    // The result is ignored: whether the attempt ended or time ran out, notifying() decides.
    loop_.runUntil([this] { return !bluez_.acquiring(path_); }, kAttTimeoutSeconds + 1);
    if (!bluez_.notifying(path_)) {
        simFail("notifications did not come on for " + path_);
        return false;
    }
    return true;
}

void Phone::unsubscribe() {
    bluez_.disableNotifications(path_);
}

void Phone::takeValue(const SimPhone::Bytes& value, const char* via) {
    ++received_;
    // The std::string makes this compare text, not pointers. Any source other than "socket" counts
    // as Value.
    ++(std::string(via) == "socket" ? viaSocket_ : viaValue_);
    lastValue_ = value;
    if (auto message = assembler_.feed(value))
        messages_.push_back(std::move(*message));
}

void Phone::stall() {
    bluez_.stallNotifications(true);
}

int Phone::drainStalled() {
    return bluez_.drainStalled();
}

void Phone::resume() {
    bluez_.stallNotifications(false);
}

// Takes messages in order of arrival; one that is late stays queued for the next call.
std::optional<SimPhone::Bytes> Phone::nextMessage(double timeoutSeconds) {
    if (!loop_.runUntil([this] { return !messages_.empty(); }, timeoutSeconds))
        return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

// Success means an answer without error within 5 seconds or, on the path without a reply, just
// that the message was sent.
Phone::WriteResult Phone::writeValue(const SimPhone::Bytes& value, int offset) {
    const auto* rx = characteristic(SimUUIDs::rx);
    const auto& app = bluez_.application();
    if (!rx || !app)
        return {false, "no RX characteristic"};
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, app->owner.c_str(), rx->path.c_str(),
                                   "org.bluez.GattCharacteristic1", "WriteValue");
    SdBusMessagePtr call(raw);
    if (!call || sd_bus_message_append_array(call.get(), 'y', value.data(), value.size()) < 0 ||
        appendOptions(call.get(), offset) < 0)
        return {false, "cannot build WriteValue"};
    if (options_.writeWithoutResponse || rx->hasFlag("write-without-response")) {
        // bluetoothd passes no reply queue for a characteristic that allows
        // writes without response: it sends every write, requests included,
        // expecting no answer, and has acknowledged the phone's write already.
        sd_bus_message_set_expect_reply(call.get(), 0);
        if (sd_bus_send(bus_, call.get(), nullptr) < 0)
            return {false, "send failed"};
        return {true, ""};
    }
    struct Outcome {
        bool done = false;
        std::string error;
    } outcome;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto& o = *static_cast<Outcome*>(userdata);
        if (const sd_bus_error* e = sd_bus_message_get_error(m))
            o.error = e->name;
        o.done = true;
        return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, call.get(), onReply, &outcome, kCallTimeoutUsec) < 0)
        return {false, "send failed"};
    // Owns the pending call. Being declared after outcome, it is released first, so a late reply
    // can't write to a variable that is gone.
    SdBusSlotPtr pending(slot);
    const double started = loop_.now();
    // Waits a second beyond the limit, then judges by elapsed time: a reply after 5.5 seconds is
    // received but still counts as a timeout.
    loop_.runUntil([&] { return outcome.done; }, kAttTimeoutSeconds + 1);
    // bluetoothd gives up on the ATT request after 5 s, whatever comes later.
    if (!outcome.done || loop_.now() - started > kAttTimeoutSeconds)
        return {false, "timeout"};
    if (!outcome.error.empty())
        return {false, outcome.error};
    return {true, ""};
}

Phone::WriteResult Phone::writeMessage(const SimPhone::Bytes& message) {
    // Stops at the first chunk that fails; the chunks before it have already reached the server.
    for (const auto& chunk : SimPhone::Framing::encode(message, options_.mtu)) {
        auto result = writeValue(chunk);
        if (!result.ok)
            return result;
    }
    return {true, ""};
}

// error is set only when the server answers with a D-Bus error. Other failures return nothing and
// leave it untouched.
std::optional<SimPhone::Bytes> Phone::readTX(int offset, std::string* error) {
    const auto* tx = characteristic(SimUUIDs::tx);
    const auto& app = bluez_.application();
    if (!tx || !app)
        return std::nullopt;
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, app->owner.c_str(), tx->path.c_str(),
                                   "org.bluez.GattCharacteristic1", "ReadValue");
    SdBusMessagePtr call(raw);
    if (!call || appendOptions(call.get(), offset) < 0)
        return std::nullopt;
    struct Outcome {
        bool done = false;
        SdBusMessagePtr reply;
    } outcome;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto& o = *static_cast<Outcome*>(userdata);
        // sd-bus lends the message for the callback only, so a reference is kept for reading it
        // afterwards.
        o.reply = retainMessage(m);
        o.done = true;
        return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, call.get(), onReply, &outcome, kCallTimeoutUsec) < 0)
        return std::nullopt;
    SdBusSlotPtr pending(slot);
    if (!loop_.runUntil([&] { return outcome.done; }, kAttTimeoutSeconds))
        return std::nullopt;
    if (const sd_bus_error* e = sd_bus_message_get_error(outcome.reply.get())) {
        if (error)
            *error = e->name;
        return std::nullopt;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(outcome.reply.get(), 'y', &data, &size) < 0)
        return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Copied, because data points into the reply, which is released on return.
    return SimPhone::Bytes(bytes, bytes + size);
}
