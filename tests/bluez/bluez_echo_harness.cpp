// A minimal peripheral on the real BlueZ backend: it publishes one service,
// advertises, and sends every write straight back to its writer as a
// notification, once the writer is subscribed (a write from a central not
// known to be subscribed first asks the backend to adopt a hidden
// subscription). Integration tests run it under kivo-ble-sim.
#include <systemd/sd-event.h>

#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "platform/bluez_peripheral.h"

namespace {

// Turns backend callbacks into a line protocol on stdout and an exit status that a test can check.
// Start-up is a chain in which each callback triggers the next step: powered on, service added,
// advertising. Writes wait in a queue per central, and drain() empties those queues whenever
// something may have changed: a subscription, a new write, or the backend being ready again.
// Everything runs from one sd-event loop.
const std::string kService = "7fdd3d1c-38ea-46cf-8b46-314ecf5f240c";
const std::string kRX = "4d593029-28a2-4a6e-a1f0-3c2d5e8f9b01";
const std::string kTX = "d75dc4ca-7b2b-4e9c-8f0a-1d2e3f4a5b6c";

void say(const std::string& line) {
    // Flushed on every line because stdout to a pipe is block buffered, and a test waiting for a
    // line such as "ADVERTISING ok" would not see it in time.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* stateName(PeripheralState state) {
    switch (state) {
        case PeripheralState::unknown:
            return "unknown";
        case PeripheralState::resetting:
            return "resetting";
        case PeripheralState::unsupported:
            return "unsupported";
        case PeripheralState::unauthorized:
            return "unauthorized";
        case PeripheralState::poweredOff:
            return "poweredOff";
        case PeripheralState::poweredOn:
            return "poweredOn";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

class EchoPeripheral : public PeripheralEvents {
  public:
    explicit EchoPeripheral(sd_event* event) : event_(event), peripheral_(event) {}
    void start() { peripheral_.start(*this); }

    void peripheralDidUpdateState(PeripheralState state) override {
        say(std::string("STATE ") + stateName(state));
        if (state == PeripheralState::poweredOn) {
            // Cleared first, so that a second poweredOn does not add the service on top of the
            // earlier one.
            peripheral_.removeAllServices();
            GattServiceSpec service{kService, true, {}};
            service.characteristics.push_back(
                {kRX, GattProperty::write | GattProperty::writeWithoutResponse, false, true});
            service.characteristics.push_back(
                {kTX, GattProperty::read | GattProperty::notify, true, false});
            peripheral_.addService(service);
        } else if (state != PeripheralState::unknown && state != PeripheralState::resetting) {
            // unknown and resetting may still lead to poweredOn, so the loop keeps waiting there;
            // the remaining states end the run with status 1.
            sd_event_exit(event_, 1);
        }
    }
    void peripheralDidAddService(const std::optional<std::string>& error) override {
        say(error ? "SERVICE error: " + *error : "SERVICE ok");
        if (error)
            return (void)sd_event_exit(event_, 1);
        // Advertising waits for the service to be accepted, so a phone that finds the name also
        // finds the characteristics.
        peripheral_.startAdvertising("KB-echo", kService);
    }
    void peripheralDidStartAdvertising(const std::optional<std::string>& error) override {
        say(error ? "ADVERTISING error: " + *error : "ADVERTISING ok");
        if (error)
            sd_event_exit(event_, 1);
    }
    void centralDidSubscribe(const Central& central) override {
        say("SUBSCRIBED " + central.id + " " + std::to_string(central.maximumUpdateValueLength));
        subscribed_[central.id] = central;
        // Sends what this central wrote before it was subscribed.
        drain();
    }
    void centralDidUnsubscribe(const Central& central) override {
        say("UNSUBSCRIBED " + central.id);
        subscribed_.erase(central.id);
        // Echoes not yet sent are dropped with the subscription.
        queues_.erase(central.id);
        ++unsubscribed_;
        // The echo scenarios end with the phones going away; stop advertising
        // and leave after as many unsubscriptions as the scenario brings.
        if (unsubscribed_ >= exitAfterUnsubscribes_) {
            peripheral_.stopAdvertising();
            // Leave once the loop has had a moment to send the unregistration.
            sd_event_add_time_relative(
                event_, nullptr, CLOCK_MONOTONIC, 100 * 1000, 0,
                [](sd_event_source* source, std::uint64_t, void*) {
                    return sd_event_exit(sd_event_source_get_event(source), 0);
                },
                nullptr);
        }
    }
    void didReceiveRead(const ReadRequest& request) override {
        // An offset equal to the length is valid and yields an empty value. With 5 bytes in last_,
        // offset 2 returns 3 bytes, offset 5 returns none and offset 6 is refused.
        if (request.offset > static_cast<int>(last_.size()))
            return peripheral_.respond(request.id, AttResult::invalidOffset);
        peripheral_.respond(request.id, AttResult::success,
                            Bytes(last_.begin() + request.offset, last_.end()));
    }
    void didReceiveWrites(const std::vector<WriteRequest>& requests) override {
        // Needs a non-empty batch; the first request alone is answered and echoed.
        const WriteRequest& first = requests.front();
        // Leaves before both the response and the queue, so such a write is not echoed either.
        if (neverAnswerWrites_)
            return;
        if (first.offset != 0)
            return peripheral_.respond(first.id, AttResult::invalidOffset);
        peripheral_.respond(first.id, AttResult::success);
        if (!subscribed_.count(first.central.id))
            peripheral_.adoptHiddenSubscription(first.central);
        // Looked up again because adoption may have called centralDidSubscribe meanwhile. If not,
        // the value stays queued until a subscription arrives.
        if (!subscribed_.count(first.central.id))
            say("HELD_WRITE " + first.central.id);
        queues_[first.central.id].push_back(first.value.value_or(Bytes{}));
        drain();
    }
    void readyToUpdateSubscribers() override {
        say("READY_TO_UPDATE");
        drain();
    }

    int exitAfterUnsubscribes_ = 1;
    bool neverAnswerWrites_ = false;

  private:
    // Sends queued echoes in order for each subscribed central and skips the others, keeping their
    // queues.
    void drain() {
        for (auto& [id, queue] : queues_) {
            const auto central = subscribed_.find(id);
            if (central == subscribed_.end())
                continue;
            while (!queue.empty()) {
                // A refused value stays at the front and the whole pass ends;
                // readyToUpdateSubscribers() resumes with that same value. REFUSED is printed once
                // per run.
                if (!peripheral_.updateValue(queue.front(), kTX, central->second)) {
                    if (!refusedReported_)
                        say("REFUSED");
                    refusedReported_ = true;
                    return;
                }
                // Reads return the last echo the backend accepted, whichever central it went to.
                last_ = queue.front();
                queue.pop_front();
            }
        }
    }

    sd_event* event_;
    BlueZPeripheral peripheral_;
    std::map<std::string, Central> subscribed_;
    // Each writer's echoes still to send.
    std::map<std::string, std::deque<Bytes>> queues_;
    Bytes last_;
    bool refusedReported_ = false;
    int unsubscribed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    sd_event* event = nullptr;
    if (sd_event_default(&event) < 0)
        return 2;
    int code = 0;
    {
        // The inner scope destroys the peripheral before the loop it uses is released.
        EchoPeripheral echo(event);
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Consumes the following argument as the count; without one the option is ignored.
            if (arg == "--exit-after-unsubscribes" && i + 1 < argc)
                echo.exitAfterUnsubscribes_ = std::stoi(argv[++i]);
            if (arg == "--never-answer-writes")
                echo.neverAnswerWrites_ = true;
        }
        echo.start();
        // Returns the code given to sd_event_exit, or a negative errno if the loop itself fails.
        code = sd_event_loop(event);
    }
    sd_event_unref(event);
    return code;
}
