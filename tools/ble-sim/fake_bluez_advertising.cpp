// The kernel's and the controller's side of advertising: which sets are on the
// air, what a connection ends and what a disconnect brings back.
#include <algorithm>

#include "fake_bluez.h"
#include "sim_loop.h"

const FakeBlueZ::Advertisement* FakeBlueZ::advertisement() const {
    return advertisements_.empty() ? nullptr : &advertisements_.front();
}

std::vector<FakeBlueZ::Advertisement> FakeBlueZ::scan() const {
    std::vector<Advertisement> out;
    for (const auto& adv : advertisements_) {
        if (adv.onAir)
            out.push_back(adv);
    }
    return out;
}

int FakeBlueZ::connectedDevices() const {
    return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                          [](const auto& d) { return d.second->connected; }));
}

// is_advertising_allowed() in the kernel: without a connection always; with a
// peripheral connection only where the controller's LE states allow
// connectable advertising in that state.
bool FakeBlueZ::advertisingAllowed() const {
    return connectedDevices() == 0 || options_.advertiseWhileConnected;
}

// bluetoothd numbers its clients with the lowest free instance.
int FakeBlueZ::freeInstance() const {
    for (int instance = 1; instance <= kMaxAdvertisements; ++instance) {
        const bool used =
            std::any_of(advertisements_.begin(), advertisements_.end(),
                        [&](const Advertisement& adv) { return adv.instance == instance; }) ||
            std::any_of(pendingAdvertisements_.begin(), pendingAdvertisements_.end(),
                        [&](const auto& pending) { return pending->instance == instance; });
        if (!used)
            return instance;
    }
    return 0;
}

// The controller ends the connectable set the phone connected through (LE
// Advertising Set Terminated); the kernel keeps its number with the connection.
void FakeBlueZ::endSetOnConnection(Device& device) {
    device.advertisement = 0;
    for (auto& adv : advertisements_) {
        if (!adv.onAir || adv.type != "peripheral")
            continue;
        adv.onAir = false;
        device.advertisement = adv.instance;
        simSay("phone " + device.path + " connected through advertisement " + adv.path +
               " (instance " + std::to_string(adv.instance) + "); the controller ended its set");
        return;
    }
}

// At the disconnect the kernel enables the connection's instance again, if it
// is still registered; whatever was registered meanwhile stays as it is.
void FakeBlueZ::enableAfterDisconnect(const Device& device) {
    for (auto& adv : advertisements_) {
        if (adv.instance != device.advertisement || adv.onAir || !powered_ || !advertisingAllowed())
            continue;
        adv.onAir = true;
        simSay("the kernel enabled advertisement " + adv.path + " again after the disconnect");
    }
}

void FakeBlueZ::dropAdvertisementsOf(const std::string& owner) {
    const auto gone = std::remove_if(advertisements_.begin(), advertisements_.end(),
                                     [&](const Advertisement& adv) { return adv.owner == owner; });
    for (auto it = gone; it != advertisements_.end(); ++it) {
        ++droppedWithOwner_;
        simSay("advertisement dropped: its owner left the bus");
    }
    advertisements_.erase(gone, advertisements_.end());
    std::erase_if(pendingAdvertisements_,
                  [&](const auto& pending) { return pending->owner == owner; });
}
