#include "phone.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr double kAttTimeoutSeconds = 5.0;
constexpr std::uint64_t kCallTimeoutUsec = 6'000'000;

}  // namespace

Phone::Phone(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, int number, Options options)
    : loop_(loop), bus_(bus), bluez_(bluez), number_(number), options_(options) {}

Phone::~Phone() {
    // A phone that walks away disconnects, as the radio link would drop.
    if (!path_.empty())
        disconnect();
}

const FakeBlueZ::Characteristic* Phone::characteristic(const std::string& uuid) const {
    const auto& app = bluez_.application();
    return app ? app->find(uuid) : nullptr;
}

void Phone::connect() {
    path_ = bluez_.addDevice(number_);
}

void Phone::disconnect() {
    const auto& app = bluez_.application();
    const auto* tx = characteristic(SimUUIDs::tx);
    if (startedNotify_ && app && tx) {
        // bluetoothd stops notifications when their last subscriber leaves.
        sd_bus_message* raw = nullptr;
        sd_bus_message_new_method_call(bus_, &raw, app->owner.c_str(), tx->path.c_str(),
                                       "org.bluez.GattCharacteristic1", "StopNotify");
        SdBusMessagePtr call(raw);
        if (call) {
            sd_bus_message_set_expect_reply(call.get(), 0);
            sd_bus_send(bus_, call.get(), nullptr);
        }
    }
    socketWatch_.reset();
    socket_.reset();
    valueMatch_.reset();
    startedNotify_ = false;
    assembler_.reset();
    messages_.clear();
    bluez_.removeDevice(path_);
}

void Phone::disconnectKeepingSocket() {
    bluez_.setConnected(path_, false);
}

int Phone::appendOptions(sd_bus_message* m, bool withType, int offset) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "device", "o", path_.c_str());
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "link", "s", "LE");
    if (r >= 0)
        r = sd_bus_message_append(m, "{sv}", "mtu", "q", std::uint16_t(options_.mtu));
    if (r >= 0 && offset != 0)
        r = sd_bus_message_append(m, "{sv}", "offset", "q", std::uint16_t(offset));
    if (r >= 0 && withType)
        r = sd_bus_message_append(m, "{sv}", "type", "s",
                                  options_.writeWithoutResponse ? "command" : "request");
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

bool Phone::subscribe() {
    const auto* tx = characteristic(SimUUIDs::tx);
    const auto& app = bluez_.application();
    if (!tx || !app) {
        simFail("no TX characteristic to subscribe to");
        return false;
    }
    helperClosedSocket_ = false;
    assembler_.reset();
    if (tx->notifyAcquired && !options_.forceStartNotify) {
        sd_bus_message* raw = nullptr;
        sd_bus_message_new_method_call(bus_, &raw, app->owner.c_str(), tx->path.c_str(),
                                       "org.bluez.GattCharacteristic1", "AcquireNotify");
        SdBusMessagePtr call(raw);
        if (!call || appendOptions(call.get(), false) < 0)
            return false;
        sd_bus_message* reply = nullptr;
        SdBusError error;
        if (sd_bus_call(bus_, call.get(), kCallTimeoutUsec, error.get(), &reply) < 0) {
            simFail("AcquireNotify refused: " + error.name());
            return false;
        }
        SdBusMessagePtr ownedReply(reply);
        int fd = -1;
        std::uint16_t mtu = 0;
        if (sd_bus_message_read(reply, "hq", &fd, &mtu) < 0) {
            simFail("AcquireNotify reply is not (h, q)");
            return false;
        }
        socket_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        sd_event_source* watch = nullptr;
        sd_event_add_io(loop_.event(), &watch, socket_.get(), EPOLLIN | EPOLLRDHUP, onSocket, this);
        socketWatch_.reset(watch);
        stalled_ = false;
        simSay("phone subscribed to TX (AcquireNotify, mtu " + std::to_string(mtu) + ")");
        return true;
    }
    // bluetoothd's fallback: StartNotify, values come as PropertiesChanged.
    const std::string match =
        "type='signal',sender='" + app->owner + "',path='" + tx->path +
        "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus_, &slot, match.c_str(), onValueChanged, this) < 0)
        return false;
    valueMatch_.reset(slot);
    SdBusError error;
    if (sd_bus_call_method(bus_, app->owner.c_str(), tx->path.c_str(),
                           "org.bluez.GattCharacteristic1", "StartNotify", error.get(), nullptr,
                           "") < 0) {
        simFail("StartNotify refused: " + error.name());
        return false;
    }
    startedNotify_ = true;
    simSay("phone subscribed to TX (StartNotify)");
    return true;
}

int Phone::onValueChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Phone*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0)
        return 0;
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        r = sd_bus_message_read(m, "s", &name);
        if (r < 0)
            break;
        if (std::string(name) == "Value") {
            const void* data = nullptr;
            std::size_t size = 0;
            r = sd_bus_message_enter_container(m, 'v', "ay");
            if (r >= 0)
                r = sd_bus_message_read_array(m, 'y', &data, &size);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
            if (r >= 0) {
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                self.takeValue(SimPhone::Bytes(bytes, bytes + size));
            }
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    return 0;
}

void Phone::takeValue(const SimPhone::Bytes& value) {
    ++received_;
    lastValue_ = value;
    if (auto message = assembler_.feed(value))
        messages_.push_back(std::move(*message));
}

int Phone::readSocket() {
    int count = 0;
    for (;;) {
        std::uint8_t buffer[1024];
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            takeValue(SimPhone::Bytes(buffer, buffer + n));
            ++count;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            helperClosedSocket_ = true;
            socketWatch_.reset();
            socket_.reset();
        }
        return count;
    }
}

int Phone::onSocket(sd_event_source*, int, std::uint32_t revents, void* userdata) {
    auto& self = *static_cast<Phone*>(userdata);
    self.readSocket();
    if (self.socket_.valid() && (revents & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))) {
        self.helperClosedSocket_ = true;
        self.socketWatch_.reset();
        self.socket_.reset();
    }
    return 0;
}

bool Phone::waitForSocketClosedByHelper(double timeoutSeconds) {
    return loop_.runUntil([this] { return helperClosedSocket_; }, timeoutSeconds);
}

void Phone::stall() {
    stalled_ = true;
    if (socketWatch_)
        sd_event_source_set_enabled(socketWatch_.get(), SD_EVENT_OFF);
}

int Phone::drainStalled() {
    return socket_.valid() ? readSocket() : 0;
}

void Phone::resume() {
    stalled_ = false;
    if (socketWatch_)
        sd_event_source_set_enabled(socketWatch_.get(), SD_EVENT_ON);
}

std::optional<SimPhone::Bytes> Phone::nextMessage(double timeoutSeconds) {
    if (!loop_.runUntil([this] { return !messages_.empty(); }, timeoutSeconds))
        return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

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
        appendOptions(call.get(), true, offset) < 0)
        return {false, "cannot build WriteValue"};
    if (options_.writeWithoutResponse) {
        // An ATT command: bluetoothd expects no D-Bus reply either.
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
    SdBusSlotPtr pending(slot);
    const double started = loop_.now();
    loop_.runUntil([&] { return outcome.done; }, kAttTimeoutSeconds + 1);
    // bluetoothd gives up on the ATT request after 5 s, whatever comes later.
    if (!outcome.done || loop_.now() - started > kAttTimeoutSeconds)
        return {false, "timeout"};
    if (!outcome.error.empty())
        return {false, outcome.error};
    return {true, ""};
}

Phone::WriteResult Phone::writeMessage(const SimPhone::Bytes& message) {
    for (const auto& chunk : SimPhone::Framing::encode(message, options_.mtu)) {
        auto result = writeValue(chunk);
        if (!result.ok)
            return result;
    }
    return {true, ""};
}

std::optional<SimPhone::Bytes> Phone::readTX(int offset, std::string* error) {
    const auto* tx = characteristic(SimUUIDs::tx);
    const auto& app = bluez_.application();
    if (!tx || !app)
        return std::nullopt;
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, app->owner.c_str(), tx->path.c_str(),
                                   "org.bluez.GattCharacteristic1", "ReadValue");
    SdBusMessagePtr call(raw);
    if (!call || appendOptions(call.get(), false, offset) < 0)
        return std::nullopt;
    struct Outcome {
        bool done = false;
        SdBusMessagePtr reply;
    } outcome;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto& o = *static_cast<Outcome*>(userdata);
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
    return SimPhone::Bytes(bytes, bytes + size);
}
