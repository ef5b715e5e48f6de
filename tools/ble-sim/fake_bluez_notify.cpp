// How bluetoothd hands the peripheral's notifications to the phones: the CCC
// of each phone, the count of subscriptions, the AcquireNotify sockets,
// StartNotify and changes of Value (ccc_write_cb, acquire_notify_reply,
// sock_io_read and att_disconnected in src/gatt-database.c).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "fake_bluez.h"
#include "sim_loop.h"

// ---- notifications

const FakeBlueZ::Characteristic* FakeBlueZ::tx() const {
    // Null while no application is registered or when it has no characteristic with kTXUUID. The
    // pointer leads into application_, so it must not be kept once that changes.
    return application_ ? application_->find(kTXUUID) : nullptr;
}

// The result is borrowed from clients_. acquired() adds an entry there only when this search finds
// none, so a phone's repeated acquire does not add a second one.
FakeBlueZ::NotifySocket* FakeBlueZ::clientOf(const std::string& device) {
    for (auto& socket : clients_) {
        if (socket->device == device)
            return socket.get();
    }
    return nullptr;
}

// Takes the socket by value, so the object is destroyed on return; an empty pointer does nothing.
// The text in why is appended as it stands and brings its own leading space.
void FakeBlueZ::closeSocket(std::unique_ptr<NotifySocket> socket, const std::string& why) {
    if (socket)
        simSay("bluetoothd closed the notification socket acquired for " + socket->device + why);
}

void FakeBlueZ::sendTX(const char* method) {
    const Characteristic* chr = tx();
    if (!chr)
        return;
    // bluetoothd asks for no answer to either.
    sd_bus_message* raw = nullptr;
    // The result is not looked at because a failure leaves raw null, which the check on call
    // catches.
    sd_bus_message_new_method_call(bus_, &raw, application_->owner.c_str(), chr->path.c_str(),
                                   "org.bluez.GattCharacteristic1", method);
    SdBusMessagePtr call(raw);
    if (!call)
        return;
    sd_bus_message_set_expect_reply(call.get(), 0);
    sd_bus_send(bus_, call.get(), nullptr);
}

void FakeBlueZ::enableNotifications(const std::string& path, bool forceStartNotify) {
    const auto it = devices_.find(path);
    const Characteristic* chr = tx();
    if (it == devices_.end() || !chr) {
        simFail("no TX characteristic to subscribe to");
        return;
    }
    Device& device = *it->second;
    if (device.ccc) {
        // "If value is identical, then just succeed": no call to the application.
        simSay("phone " + path + " CCC already on: bluetoothd calls nothing");
        return;
    }
    // Set before the application has answered. deliver() looks at this flag, so a change of Value
    // reaches the phone even while notifying() still says no because AcquireNotify is pending.
    device.ccc = true;
    // StartNotify has no answer to wait for, so the subscription is counted here at once. On the
    // socket path a newly asked for socket is counted in acquired().
    if (forceStartNotify || !chr->notifyAcquired) {
        sendTX("StartNotify");
        ++notifyCount_;
        simSay("phone subscribed to TX (StartNotify)");
        return;
    }
    cccWritten(&device, true);
}

void FakeBlueZ::disableNotifications(const std::string& path) {
    const auto it = devices_.find(path);
    if (it == devices_.end() || !it->second->ccc)
        return;
    // Cleared first, so deliver() skips this phone even where its generation keeps the shared
    // socket open for others.
    it->second->ccc = false;
    simSay("phone " + path + " turned notifications off");
    cccWritten(it->second.get(), false);
}

// Keeps only the count and the sockets; the callers above change the phone's own ccc flag
// themselves. device may be null only when on is false, since the other branch dereferences it.
void FakeBlueZ::cccWritten(Device* device, bool on, const std::string& leaving) {
    const bool perPhone = options_.generation != Generation::v5_66;
    if (!on) {
        // Nothing is counted yet when a phone turns notifications off before its first
        // AcquireNotify is answered. That call is not cancelled, and its answer still adds a
        // socket and counts up.
        if (notifyCount_ == 0)
            return;
        if (perPhone) {
            // With no phone named, the first socket in the list matches.
            auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& s) {
                return !device || s->device == device->path;
            });
            if (it != clients_.end()) {
                std::unique_ptr<NotifySocket> socket = std::move(*it);
                // The socket was moved out first, so it outlives its list entry and can still be
                // named in the message.
                clients_.erase(it);
                --notifyCount_;
                // Must be worked out before the socket is moved into closeSocket().
                const bool other = !device && socket->device != leaving;
                closeSocket(std::move(socket),
                            other ? " (the first in its list), though " + leaving + " left" : "");
                return;
            }
        }
        // Reached on 5.66, or when no per-phone socket matched, as after StartNotify. With two
        // subscribers on 5.66 the first to leave takes the count from 2 to 1 and the socket stays;
        // the second takes it to 0 and ends it.
        if (--notifyCount_ > 0)
            return;
        if (notifyIo_) {
            closeSocket(std::move(notifyIo_), "");
            return;
        }
        // With no shared socket to close, the application has to be told by a call that the last
        // subscriber went.
        sendTX("StopNotify");
        return;
    }
    // If phone A holds a socket and phone B subscribes, 5.66 only raises the count from 1 to 2,
    // while later generations ask for a socket for B. A call still unanswered does not show here,
    // so it does not prevent another one.
    if (perPhone ? clientOf(device->path) != nullptr : notifyIo_ != nullptr) {
        ++notifyCount_;
        if (!perPhone)
            simSay("phone " + device->path +
                   " subscribed; bluetoothd holds the socket and only counts up");
        return;
    }
    acquire(*device);
}

// Needs a registered application with a TX characteristic, which enableNotifications() has
// checked; neither pointer is tested again here.
void FakeBlueZ::acquire(Device& device) {
    const Characteristic* chr = tx();
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(bus_, &raw, application_->owner.c_str(), chr->path.c_str(),
                                   "org.bluez.GattCharacteristic1", "AcquireNotify");
    SdBusMessagePtr call(raw);
    // r carries the first failure through the following steps, so each runs only if the ones
    // before it succeeded.
    int r = call ? sd_bus_message_open_container(call.get(), 'a', "{sv}") : -ENOMEM;
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "{sv}{sv}{sv}", "device", "o", device.path.c_str(),
                                  "link", "s", "LE", "mtu", "q", std::uint16_t(device.mtu));
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    // Allocated on the heap because sd-bus keeps its address as userdata, which must stay valid
    // when pendingAcquires_ grows or is reordered.
    auto pending = std::make_unique<PendingAcquire>();
    pending->owner = this;
    pending->device = device.path;
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
        r = sd_bus_call_async(bus_, &slot, call.get(), onAcquired, pending.get(), kCallTimeoutUsec);
    if (r < 0) {
        simFail("cannot call AcquireNotify");
        return;
    }
    // The entry owns the slot, so destroying it cancels the call and the callback cannot run on a
    // dead entry.
    pending->call.reset(slot);
    pendingAcquires_.push_back(std::move(pending));
    ++acquireCalls_;
}

// One phone can have several calls outstanding; this stays true until the last of them is
// answered.
bool FakeBlueZ::acquiring(const std::string& path) const {
    return std::any_of(pendingAcquires_.begin(), pendingAcquires_.end(),
                       [&](const auto& p) { return p->device == path; });
}

int FakeBlueZ::onAcquired(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& pending = *static_cast<PendingAcquire*>(userdata);
    FakeBlueZ& self = *pending.owner;
    const std::string device = pending.device;
    const auto it = std::find_if(self.pendingAcquires_.begin(), self.pendingAcquires_.end(),
                                 [&](const auto& p) { return p.get() == &pending; });
    // sd-bus holds the slot while its callback runs.
    std::unique_ptr<PendingAcquire> done = std::move(*it);
    // Removed before the answer is handled, so that acquiring() below reports only other calls
    // still open for this phone.
    self.pendingAcquires_.erase(it);
    self.acquired(device, m);
    // A hang-up held for this answer is seen now.
    self.forEachReadSocket([&](NotifySocket& socket) {
        // The hang-up is still pending on the descriptor, so switching the watch on makes
        // onNotifySocket() run again and close the socket. During a stall the watch stays off, and
        // clearing the flag lets stallNotifications(false) switch it on later.
        if (socket.hangUpHeld && socket.device == device && !self.acquiring(device)) {
            socket.hangUpHeld = false;
            if (!self.stalled_)
                sd_event_source_set_enabled(socket.watch.get(), SD_EVENT_ON);
        }
    });
    return 0;
}

std::unique_ptr<FakeBlueZ::NotifySocket> FakeBlueZ::readSocketFrom(int fd,
                                                                   const std::string& device) {
    auto socket = std::make_unique<NotifySocket>();
    socket->owner = this;
    socket->device = device;
    // The descriptor belongs to the reply message and goes away with it, so a duplicate is kept.
    // The minimum of 3 stays clear of the standard streams.
    socket->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_event_source* watch = nullptr;
    // The watch holds the object's address. Moving the unique_ptr, say from notifyIo_ to leftIos_,
    // does not change it.
    sd_event_add_io(event_, &watch, socket->fd.get(), EPOLLIN | EPOLLRDHUP, onNotifySocket,
                    socket.get());
    socket->watch.reset(watch);
    if (stalled_)
        sd_event_source_set_enabled(watch, SD_EVENT_OFF);
    return socket;
}

void FakeBlueZ::acquired(const std::string& path, sd_bus_message* reply) {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        simFail(std::string("AcquireNotify refused: ") + error->name);
        const std::string name = error->name;
        // NoReply and Failed end it; any other refusal falls back to StartNotify.
        if (name != "org.freedesktop.DBus.Error.NoReply" && name != "org.bluez.Error.Failed") {
            sendTX("StartNotify");
            ++notifyCount_;
        }
        return;
    }
    // Only borrowed from the reply, so the early returns below need not close it.
    int fd = -1;
    std::uint16_t mtu = 0;
    if (sd_bus_message_read(reply, "hq", &fd, &mtu) < 0) {
        simFail("AcquireNotify reply is not (h, q)");
        return;
    }
    const auto device = devices_.find(path);
    if (device == devices_.end() || !device->second->connected) {
        // The phone left meanwhile: bluetoothd drops the answer, and the socket with it.
        simSay("AcquireNotify answered after " + path + " left: dropped");
        return;
    }
    if (options_.generation == Generation::v5_66) {
        if (notifyIo_) {
            simSay("bluetoothd takes a second socket for the characteristic and reads both");
            leftIos_.push_back(std::move(notifyIo_));
        }
        notifyIo_ = readSocketFrom(fd, path);
    } else if (clientOf(path)) {
        simSay("bluetoothd already reads a socket for " + path +
               ": the second one is kept open and never read");
        // Holding the duplicate keeps this end open, so the helper sees no hang-up although
        // nothing takes its values.
        unread_.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } else {
        clients_.push_back(readSocketFrom(fd, path));
    }
    // Counts every accepted answer, the unread socket included, so the count can be higher than
    // the number of entries in clients_.
    ++notifyCount_;
    simSay("phone subscribed to TX (AcquireNotify, mtu " + std::to_string(mtu) + ")");
}

bool FakeBlueZ::notifying(const std::string& path) const {
    const auto it = devices_.find(path);
    return it != devices_.end() && it->second->connected && it->second->ccc && !acquiring(path);
}

int FakeBlueZ::onNotifySocket(sd_event_source*, int, std::uint32_t revents, void* userdata) {
    auto& socket = *static_cast<NotifySocket*>(userdata);
    FakeBlueZ& self = *socket.owner;
    // Read before the hang-up is considered, so values sent just before the close are still
    // delivered.
    const int read = self.readSocket(socket);
    if (read >= 0 && !(revents & (EPOLLHUP | EPOLLERR)))
        return 0;
    if (self.acquiring(socket.device)) {
        socket.hangUpHeld = true;
        // A hang-up stays ready on the descriptor, so a watch left on would fire over and over
        // until the answer came.
        sd_event_source_set_enabled(socket.watch.get(), SD_EVENT_OFF);
        return 0;
    }
    ++self.socketsClosedByHelper_;
    simSay("the helper closed the notification socket of " + socket.device);
    auto mine = [&](const auto& s) { return s.get() == &socket; };
    // Resetting destroys the object that socket refers to, so it must not be used afterwards.
    // Neither the count nor any phone's CCC changes when the helper closes.
    if (self.notifyIo_.get() == &socket) {
        self.notifyIo_.reset();
        return 0;
    }
    std::erase_if(self.leftIos_, mine);
    std::erase_if(self.clients_, mine);
    return 0;
}

// The values waiting in one socket, delivered; -1 once the helper closed it.
int FakeBlueZ::readSocket(NotifySocket& socket) {
    int count = 0;
    // From 5.76 a socket's values go to its own phone only.
    const std::string onlyTo =
        options_.generation == Generation::v5_76 ? socket.device : std::string();
    for (;;) {
        std::uint8_t buffer[1024];
        const ssize_t n = ::recv(socket.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            deliver(std::vector<std::uint8_t>(buffer, buffer + n), "socket", onlyTo);
            ++count;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the other end closed. An empty queue or another error ends the loop
        // with the number of values delivered.
        return n == 0 ? -1 : count;
    }
}

void FakeBlueZ::deliver(const std::vector<std::uint8_t>& value, const char* via,
                        const std::string& onlyTo) {
    for (auto& [path, device] : devices_) {
        if (!onlyTo.empty() && path != onlyTo)
            continue;
        if (!device->connected || !device->ccc || !device->deliver)
            continue;
        // A notification carries at most the link's MTU less its 3-byte header.
        const std::size_t room = static_cast<std::size_t>(std::max(device->mtu - 3, 0));
        // With an MTU of 23 the room is 20 bytes, so a 30-byte value arrives as its first 20. The
        // clamp to 0 above keeps an MTU below 3 from wrapping to a huge size.
        if (value.size() > room) {
            simSay("bluetoothd cut a notification of " + std::to_string(value.size()) +
                   " bytes to " + std::to_string(room) + " for " + path);
            device->deliver(std::vector<std::uint8_t>(value.begin(), value.begin() + room), via);
            continue;
        }
        device->deliver(value, via);
    }
}

// Walks the lists in place, so f must not add or remove sockets. Those in unread_ are left out.
void FakeBlueZ::forEachReadSocket(const std::function<void(NotifySocket&)>& f) {
    if (notifyIo_)
        f(*notifyIo_);
    for (auto& socket : leftIos_) f(*socket);
    for (auto& socket : clients_) f(*socket);
}

void FakeBlueZ::stallNotifications(bool stalled) {
    stalled_ = stalled;
    forEachReadSocket([&](NotifySocket& socket) {
        // A held hang-up keeps its watch off whatever the stall does; onAcquired() releases it.
        if (!socket.hangUpHeld)
            sd_event_source_set_enabled(socket.watch.get(), stalled ? SD_EVENT_OFF : SD_EVENT_ON);
    });
}

int FakeBlueZ::drainStalled() {
    int count = 0;
    // Reads directly, so it works with the watches off and does not end the stall. A closed socket
    // adds nothing and is not removed here; that is left to its watch.
    forEachReadSocket([&](NotifySocket& socket) { count += std::max(0, readSocket(socket)); });
    return count;
}

void FakeBlueZ::watchValue() {
    const Characteristic* chr = tx();
    // Without the notify flag no match is added, so changes of Value are not passed on.
    if (!chr || !chr->hasFlag("notify"))
        return;
    const std::string match =
        "type='signal',sender='" + application_->owner + "',path='" + chr->path +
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
    // Goes straight to the phones without a socket, so a stall does not hold it back.
    self.deliver(value, "Value", "");
    return 0;
}
