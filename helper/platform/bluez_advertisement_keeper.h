#pragma once

#include <functional>
#include <optional>
#include <string>

// Keeps one advertisement registered with bluetoothd for as long as advertising
// is wanted, also while a phone is connected.
//
// A connection ends the controller's connectable advertising set, and the
// kernel enables that set again only when the phone disconnects. A set
// registered while the phone is connected is enabled at once where the
// controller can advertise while it holds the link; elsewhere the kernel
// refuses it. So on every connection the advertisement is withdrawn and
// registered afresh: accepted, it is on the air; refused, nothing is
// registered, and the next disconnect registers it again, which is what the
// kernel would have done with the old one. Never more than one registration is
// held or pending, and only the answer to start() is reported.
class BlueZAdvertisementKeeper {
  public:
    struct Calls {
        // Registers a fresh advertisement; a negative errno when nothing was
        // sent. Its answer comes back through answered().
        std::function<int()> add;
        // Withdraws the registration that is held or pending; its answer, if
        // any, is no longer expected.
        std::function<void()> withdraw;
        // The answer to start(): none on success, else the description.
        std::function<void(const std::optional<std::string>&)> started;
    };

    explicit BlueZAdvertisementKeeper(Calls calls) : calls_(std::move(calls)) {}

    void start();
    void stop();
    // bluetoothd answered the registration that add() sent last.
    void answered(const std::optional<std::string>& failure);
    // A phone connected to, or disconnected from, the adapter.
    void deviceConnected();
    void deviceDisconnected();
    // bluetoothd no longer holds anything of ours (the adapter or bluetoothd
    // went away); advertising starts again only with start().
    void forget();

    enum class Phase {
        idle,      // not wanted, nothing held
        starting,  // the registration of start() is pending
        on,        // registered
        renewing,  // withdrawn after a connection, the fresh one pending
        waiting,   // a fresh one was refused: register again at a disconnect
    };
    Phase phase() const { return phase_; }

  private:
    void renew();
    void add(Phase pending);

    Calls calls_;
    Phase phase_ = Phase::idle;
    // Seen while a registration was pending.
    bool connectedMeanwhile_ = false;
    bool disconnectedMeanwhile_ = false;
};
