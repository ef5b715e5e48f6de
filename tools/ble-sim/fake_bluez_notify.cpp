// How bluetoothd hands the peripheral's notifications to the phones: the CCC
// of each phone, the AcquireNotify sockets, StartNotify and changes of Value.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "fake_bluez.h"
#include "sim_loop.h"

// ---- notifications

bool FakeBlueZ::anySubscriber() const {
    for (const auto& [path, device] : devices_) {
        if (device->connected && device->ccc)
            return true;
    }
    return false;
}

FakeBlueZ::NotifySocket* FakeBlueZ::socketOf(const std::string& device) {
    for (auto& socket : sockets_) {
        if (socket->device == device)
            return socket.get();
    }
    return nullptr;
}

void FakeBlueZ::closeSocket(std::string device) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                                 [&](const auto& s) { return s->device == device; });
    if (it == sockets_.end())
        return;
    sockets_.erase(it);
    simSay("bluetoothd closed the notification socket acquired for " + device);
}

bool FakeBlueZ::callTX(const char* method) {
    const Characteristic* tx = application_ ? application_->find(kTXUUID) : nullptr;
    if (!tx)
        return false;
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, application_->owner.c_str(), tx->path.c_str(),
                                   "org.bluez.GattCharacteristic1", method);
    SdBusMessagePtr call(raw);
    if (!call)
        return false;
    SdBusError error;
    if (sd_bus_call(bus_, call.get(), kCallTimeoutUsec, error.get(), nullptr) < 0) {
        simFail(std::string(method) + " refused: " + error.name());
        return false;
    }
    return true;
}

bool FakeBlueZ::enableNotifications(const std::string& path, bool forceStartNotify) {
    const auto it = devices_.find(path);
    const Characteristic* tx = application_ ? application_->find(kTXUUID) : nullptr;
    if (it == devices_.end() || !tx) {
        simFail("no TX characteristic to subscribe to");
        return false;
    }
    Device& device = *it->second;
    if (device.ccc) {
        // "If value is identical, then just succeed": no call to the application.
        simSay("phone " + path + " CCC already on: bluetoothd calls nothing");
        return true;
    }
    device.ccc = true;
    if (!tx->notifyAcquired || forceStartNotify) {
        if (!startedNotify_ && !callTX("StartNotify"))
            return false;
        startedNotify_ = true;
        simSay("phone subscribed to TX (StartNotify)");
        return true;
    }
    if (options_.generation == Generation::v5_66 && !sockets_.empty()) {
        simSay("phone " + path + " subscribed; bluetoothd holds the socket and only counts up");
        return true;
    }
    if (socketOf(path))
        return true;
    return acquire(device);
}

bool FakeBlueZ::acquire(Device& device) {
    const Characteristic* tx = application_->find(kTXUUID);
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, application_->owner.c_str(), tx->path.c_str(),
                                   "org.bluez.GattCharacteristic1", "AcquireNotify");
    SdBusMessagePtr call(raw);
    int r = call ? sd_bus_message_open_container(call.get(), 'a', "{sv}") : -ENOMEM;
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "{sv}{sv}{sv}", "device", "o", device.path.c_str(),
                                  "link", "s", "LE", "mtu", "q", std::uint16_t(device.mtu));
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    if (r < 0)
        return false;
    ++acquireCalls_;
    sd_bus_message* reply = nullptr;
    SdBusError error;
    if (sd_bus_call(bus_, call.get(), kCallTimeoutUsec, error.get(), &reply) < 0) {
        simFail("AcquireNotify refused: " + error.name());
        device.ccc = false;
        return false;
    }
    SdBusMessagePtr ownedReply(reply);
    int fd = -1;
    std::uint16_t mtu = 0;
    if (sd_bus_message_read(reply, "hq", &fd, &mtu) < 0) {
        simFail("AcquireNotify reply is not (h, q)");
        return false;
    }
    auto socket = std::make_unique<NotifySocket>();
    socket->owner = this;
    socket->device = device.path;
    socket->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_event_source* watch = nullptr;
    sd_event_add_io(event_, &watch, socket->fd.get(), EPOLLIN | EPOLLRDHUP, onNotifySocket,
                    socket.get());
    socket->watch.reset(watch);
    if (stalled_)
        sd_event_source_set_enabled(watch, SD_EVENT_OFF);
    sockets_.push_back(std::move(socket));
    simSay("phone subscribed to TX (AcquireNotify, mtu " + std::to_string(mtu) + ")");
    return true;
}

bool FakeBlueZ::reacquire(const std::string& path) {
    const auto it = devices_.find(path);
    const auto socket = std::find_if(sockets_.begin(), sockets_.end(),
                                     [&](const auto& s) { return s->device == path; });
    if (it == devices_.end() || socket == sockets_.end())
        return false;
    // Our end stays open and unread, so the helper sees no hang-up on its own.
    abandonedSockets_.push_back(std::move((*socket)->fd));
    sockets_.erase(socket);
    simSay("bluetoothd let go of the socket of " + path + " and acquires again");
    return acquire(*it->second);
}

int FakeBlueZ::onNotifySocket(sd_event_source*, int, std::uint32_t revents, void* userdata) {
    auto& socket = *static_cast<NotifySocket*>(userdata);
    FakeBlueZ& self = *socket.owner;
    const int read = self.readSocket(socket);
    if (read < 0 || (revents & (EPOLLHUP | EPOLLERR))) {
        ++self.socketsClosedByHelper_;
        const std::string device = socket.device;
        simSay("the helper closed the notification socket of " + device);
        std::erase_if(self.sockets_, [&](const auto& s) { return s.get() == &socket; });
    }
    return 0;
}

// The values waiting in one socket, delivered; -1 once the helper closed it.
int FakeBlueZ::readSocket(NotifySocket& socket) {
    int count = 0;
    for (;;) {
        std::uint8_t buffer[1024];
        const ssize_t n = ::recv(socket.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            notifySubscribers(std::vector<std::uint8_t>(buffer, buffer + n), "socket");
            ++count;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 ? -1 : count;
    }
}

void FakeBlueZ::notifySubscribers(const std::vector<std::uint8_t>& value, const char* via) {
    // Until 5.76 a value reaches every phone whose CCC is on, whichever
    // socket it came through.
    for (auto& [path, device] : devices_) {
        if (device->connected && device->ccc && device->deliver)
            device->deliver(value, via);
    }
}

void FakeBlueZ::stallNotifications(bool stalled) {
    stalled_ = stalled;
    for (auto& socket : sockets_)
        sd_event_source_set_enabled(socket->watch.get(), stalled ? SD_EVENT_OFF : SD_EVENT_ON);
}

int FakeBlueZ::drainStalled() {
    int count = 0;
    for (auto& socket : sockets_) count += std::max(0, readSocket(*socket));
    return count;
}

void FakeBlueZ::watchValue() {
    const Characteristic* tx = application_->find(kTXUUID);
    if (!tx || !tx->hasFlag("notify"))
        return;
    const std::string match =
        "type='signal',sender='" + application_->owner + "',path='" + tx->path +
        "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus_, &slot, match.c_str(), onValueChanged, this) >= 0)
        valueWatch_.reset(slot);
}

int FakeBlueZ::onValueChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeBlueZ*>(userdata);
    const char* interface = nullptr;
    std::vector<std::uint8_t> value;
    bool changed = false;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0 ||
        readDictionary(m, {{"Value", &value, &changed}}) < 0 || !changed)
        return 0;
    self.notifySubscribers(value, "Value");
    return 0;
}
