/*
 * Decides when an advertisement is added, withdrawn and added again, as a small state machine that
 * acts only through calls_. A registration that was sent is settled by answered(), and connections
 * or disconnections seen before that are remembered until then. start() withdraws what is held or
 * pending before it adds, so two are never held together.
 */
#include "platform/bluez_advertisement_keeper.h"

#include <cstring>

namespace {

bool holdsOne(BlueZAdvertisementKeeper::Phase phase) {
    using Phase = BlueZAdvertisementKeeper::Phase;
    return phase == Phase::starting || phase == Phase::on || phase == Phase::renewing;
}

}  // namespace

void BlueZAdvertisementKeeper::start() {
    if (holdsOne(phase_))
        calls_.withdraw();
    add(Phase::starting);
}

void BlueZAdvertisementKeeper::stop() {
    if (holdsOne(phase_))
        calls_.withdraw();
    phase_ = Phase::idle;
}

void BlueZAdvertisementKeeper::forget() {
    phase_ = Phase::idle;
}

// The marks and the phase are set before calls_.add(), so they belong to the new registration. If
// nothing was sent, no answer will come: a first start reports the error and goes idle, a renewal
// waits for the next disconnect.
void BlueZAdvertisementKeeper::add(Phase pending) {
    connectedMeanwhile_ = false;
    disconnectedMeanwhile_ = false;
    phase_ = pending;
    const int r = calls_.add();
    if (r >= 0)
        return;
    if (pending == Phase::starting) {
        phase_ = Phase::idle;
        calls_.started(std::string(std::strerror(-r)));
        return;
    }
    phase_ = Phase::waiting;
}

void BlueZAdvertisementKeeper::renew() {
    calls_.withdraw();
    add(Phase::renewing);
}

void BlueZAdvertisementKeeper::answered(const std::optional<std::string>& failure) {
    // Copied first, because started may call start(), which clears both. A phone that connects
    // during starting makes a success go to on and then straight to renewing.
    const bool connected = connectedMeanwhile_;
    const bool disconnected = disconnectedMeanwhile_;
    switch (phase_) {
        case Phase::starting:
            phase_ = failure ? Phase::idle : Phase::on;
            calls_.started(failure);
            break;
        case Phase::renewing:
            // Refused while a phone is connected: the kernel would enable the
            // old set only at the disconnect, and so do we.
            phase_ = failure ? Phase::waiting : Phase::on;
            break;
        case Phase::idle:
        case Phase::on:
        case Phase::waiting:
            return;  // nothing of ours was pending
    }
    // What happened while it was pending may have ended the set or freed the
    // controller.
    if (phase_ == Phase::on && connected)
        renew();
    else if (phase_ == Phase::waiting && disconnected)
        add(Phase::renewing);
}

void BlueZAdvertisementKeeper::deviceConnected() {
    if (phase_ == Phase::on)
        renew();
    else if (phase_ == Phase::starting || phase_ == Phase::renewing)
        connectedMeanwhile_ = true;
}

void BlueZAdvertisementKeeper::deviceDisconnected() {
    if (phase_ == Phase::waiting)
        add(Phase::renewing);
    else if (phase_ == Phase::starting || phase_ == Phase::renewing)
        disconnectedMeanwhile_ = true;
}
