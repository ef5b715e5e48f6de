/*
 * Carries out the Bluetooth LE peripheral role over BlueZ by passing calls and events between the
 * GATT applications, the adapter follower and the advertisement. start() opens the system bus and
 * completes context_, through which the other objects share the connection, the loop and the event
 * receiver. Service calls go to the list of applications, while advertising calls go to keeper_,
 * which calls back to add or withdraw the advertisement. Errors found during a call are queued
 * with defer() and reported from the event loop, so the caller is not re-entered.
 */
#include "platform/bluez_peripheral.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluez_adapter.h"
#include "platform/bluez_advertisement.h"
#include "platform/bluez_advertisement_keeper.h"
#include "platform/bluez_context.h"
#include "platform/bluez_gatt_application.h"
#include "platform/bluez_sdbus.h"

// The peripheral is three bus objects of ours and one of bluetoothd's: the
// adapter we follow (bluez_adapter.cpp), the GATT application with its requests
// and notification sockets (bluez_gatt_application.cpp) and the advertisement
// (bluez_advertisement.cpp). This file holds the connection and the deferred work.
class BlueZPeripheral::Impl {
  public:
    // The callbacks capture this and use members declared further down, such as applications_ and
    // keeper_, so they may run only once construction is complete.
    explicit Impl(sd_event* event)
        : event_(sd_event_ref(event)),
          adapter_(context_,
                   {[this](PeripheralState s) { stateChanged(s); }, [this] { adapterLost(); },
                    [this](const std::string& path) { deviceDisconnected(path); },
                    [this] { deviceConnected(); }}),
          keeper_(
              {[this] { return addAdvertisement(); }, [this] { withdrawAdvertisement(); },
               [this](const std::optional<std::string>& error) { advertisingStarted(error); }}) {
        context_.event = event_.get();
        context_.defer = [this](std::function<void()> work) { defer(std::move(work)); };
    }

    void start(PeripheralEvents& events);
    PeripheralState state() const { return adapter_.state(); }
    void removeAllServices();
    void addService(const GattServiceSpec& spec);
    void startAdvertising(const std::string& localName, const std::string& serviceUUID);
    void stopAdvertising();
    bool updateValue(const Bytes& value, const std::string& uuid, const Central& central);
    void respond(RequestId id, AttResult result, const Bytes& value);
    void adoptHiddenSubscription(const Central& central) {
        for (auto& app : applications_) app->adoptHiddenSubscription(central);
    }

  private:
    static int onDeferred(sd_event_source*, void*);
    void defer(std::function<void()> work);
    void stateChanged(PeripheralState state);
    void adapterLost();
    void deviceDisconnected(const std::string& path);
    void deviceConnected();
    int addAdvertisement();
    void withdrawAdvertisement();
    void advertisingStarted(const std::optional<std::string>& error);

    // Members are destroyed from the bottom up: deferSource_ is switched off first, so no queued
    // work runs on a half-destroyed object, and this loop reference goes last, after the bus
    // attached to the loop.
    SdEventPtr event_;
    SdBusPtr bus_;
    // Everything below holds bus references and goes first.
    BlueZContext context_;
    BlueZAdapter adapter_;
    std::vector<std::unique_ptr<BlueZGattApplication>> applications_;
    std::unique_ptr<BlueZAdvertisement> advertisement_;
    std::vector<std::unique_ptr<BlueZAdvertisement>> retiredAdvertisements_;
    std::string localName_;
    std::string serviceUUID_;
    BlueZAdvertisementKeeper keeper_;
    std::deque<std::function<void()>> deferred_;
    SdEventSourcePtr deferSource_;
};

// Keeps only a pointer to events, which must therefore stay alive as long as callbacks can arrive.
// Both failures go through defer(), so unsupported is reported after start() has returned, not
// during it.
void BlueZPeripheral::Impl::start(PeripheralEvents& events) {
    context_.events = &events;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        defer([this] { adapter_.setState(PeripheralState::unsupported); });
        return;
    }
    bus_.reset(bus);
    if (sd_bus_attach_event(bus_.get(), event_.get(), SD_EVENT_PRIORITY_NORMAL) < 0) {
        bus_.reset();
        defer([this] { adapter_.setState(PeripheralState::unsupported); });
        return;
    }
    context_.bus = bus_.get();
    adapter_.start();
}

void BlueZPeripheral::Impl::stateChanged(PeripheralState state) {
    if (context_.events)
        context_.events->peripheralDidUpdateState(state);
}

void BlueZPeripheral::Impl::adapterLost() {
    for (auto& app : applications_) app->forget();
    if (advertisement_)
        advertisement_->forget();
    keeper_.forget();
}

// The applications hear of the disconnection whatever the adapter state; the keeper hears of it
// only while the adapter is powered on.
void BlueZPeripheral::Impl::deviceDisconnected(const std::string& path) {
    for (auto& app : applications_) app->deviceDisconnected(path);
    if (adapter_.state() == PeripheralState::poweredOn)
        keeper_.deviceDisconnected();
}

void BlueZPeripheral::Impl::deviceConnected() {
    if (adapter_.state() == PeripheralState::poweredOn)
        keeper_.deviceConnected();
}

void BlueZPeripheral::Impl::removeAllServices() {
    for (auto& app : applications_) app->unregister();
    applications_.clear();
}

// Makes one application for each service. Only one that was both built and registered joins
// applications_; after a failure it is destroyed on return. Success is not reported from this
// method.
void BlueZPeripheral::Impl::addService(const GattServiceSpec& spec) {
    auto fail = [this](std::string description) {
        // The description is captured by copy because fail() has returned by the time the report
        // runs.
        defer([this, description] {
            if (context_.events)
                context_.events->peripheralDidAddService(description);
        });
    };
    if (!context_.ready())
        return fail("No Bluetooth adapter");
    auto app = std::make_unique<BlueZGattApplication>(context_);
    int r = app->build(spec);
    if (r >= 0)
        r = app->registerWith();
    if (r < 0)
        return fail(std::strerror(-r));
    applications_.push_back(std::move(app));
}

void BlueZPeripheral::Impl::startAdvertising(const std::string& localName,
                                             const std::string& serviceUUID) {
    if (!context_.ready()) {
        keeper_.stop();
        return advertisingStarted(std::string("No Bluetooth adapter"));
    }
    // Stored before the keeper starts, because addAdvertisement() builds from these two members
    // whenever the keeper calls it.
    localName_ = localName;
    serviceUUID_ = serviceUUID;
    keeper_.start();
}

void BlueZPeripheral::Impl::stopAdvertising() {
    keeper_.stop();
}

// Called by the keeper; returns 0 or a negative errno value. Zero means only that the request was
// started: its outcome arrives through keeper_.answered(). advertisement_ is replaced only after
// start() succeeds, so a failure leaves it untouched.
int BlueZPeripheral::Impl::addAdvertisement() {
    if (!context_.ready())
        return -ENODEV;
    auto adv = std::make_unique<BlueZAdvertisement>(
        context_, localName_, serviceUUID_,
        [this](const std::optional<std::string>& failure) { keeper_.answered(failure); });
    const int r = adv->start();
    if (r < 0)
        return r;
    advertisement_ = std::move(adv);
    return 0;
}

void BlueZPeripheral::Impl::withdrawAdvertisement() {
    // The move below leaves advertisement_ null, so a second withdrawal in a row returns here.
    if (!advertisement_)
        return;
    advertisement_->unregister();
    // Keep the object exported until the loop has moved on, so that bluetoothd's
    // Release during the unregistration still finds it.
    retiredAdvertisements_.push_back(std::move(advertisement_));
    defer([this] { retiredAdvertisements_.clear(); });
}

void BlueZPeripheral::Impl::advertisingStarted(const std::optional<std::string>& error) {
    defer([this, error] {
        if (context_.events)
            context_.events->peripheralDidStartAdvertising(error);
    });
}

bool BlueZPeripheral::Impl::updateValue(const Bytes& value, const std::string& uuid,
                                        const Central& central) {
    for (auto& app : applications_) {
        // The test is whether the application gave an answer, not what it was: a held false ends
        // the search and is returned, while an empty result moves on to the next application.
        if (auto sent = app->updateValue(value, uuid, central))
            return *sent;
    }
    return true;  // nothing to notify on: dropped, not refused
}

void BlueZPeripheral::Impl::respond(RequestId id, AttResult result, const Bytes& value) {
    for (auto& app : applications_) {
        if (app->respond(id, result, value))
            return;
    }
}

// ---- deferred work

void BlueZPeripheral::Impl::defer(std::function<void()> work) {
    // One event source serves the whole queue. Three calls during one callback append three items,
    // and the loop then runs onDeferred() once, which handles them in that order.
    deferred_.push_back(std::move(work));
    if (!deferSource_) {
        sd_event_source* source = nullptr;
        if (sd_event_add_defer(event_.get(), &source, onDeferred, this) < 0)
            return;
        deferSource_.reset(source);
    }
    // A one-shot source is switched off when it fires, so it has to be enabled again for later
    // work; on one still pending this changes nothing.
    sd_event_source_set_enabled(deferSource_.get(), SD_EVENT_ONESHOT);
}

int BlueZPeripheral::Impl::onDeferred(sd_event_source*, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    // The whole queue is taken before any of it runs. An item may call defer() itself: that work
    // goes into the emptied deferred_ and runs on a later pass, instead of changing the deque
    // being walked here.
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
void BlueZPeripheral::adoptHiddenSubscription(const Central& central) {
    impl_->adoptHiddenSubscription(central);
}
