// The rules by which the backend keeps its advertisement registered across
// connections, as sequences of events and the calls they lead to.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/bluez_advertisement_keeper.h"

namespace {

using Phase = BlueZAdvertisementKeeper::Phase;

// Records the calls and how many registrations are held or pending at once.
struct Recorder {
    std::vector<std::string> calls;
    int held = 0;
    int mostHeld = 0;
    bool withdrewNothing = false;
    int addResult = 0;  // what the next add() returns

    BlueZAdvertisementKeeper::Calls hooks() {
        return {[this] {
                    calls.push_back("add");
                    if (addResult < 0)
                        return addResult;
                    mostHeld = std::max(mostHeld, ++held);
                    return 0;
                },
                [this] {
                    calls.push_back("withdraw");
                    withdrewNothing |= held == 0;
                    held = held > 0 ? held - 1 : 0;
                },
                [this](const std::optional<std::string>& error) {
                    calls.push_back(error ? "started: " + *error : "started");
                }};
    }
};

// One letter per event: S start, X stop, A accepted, R refused, C a phone
// connected, D a phone disconnected, L bluetoothd lost everything, E the next
// add() fails before anything is sent.
void play(BlueZAdvertisementKeeper& keeper, Recorder& r, const std::string& events) {
    for (const char e : events) {
        switch (e) {
            case 'S':
                keeper.start();
                break;
            case 'X':
                keeper.stop();
                break;
            case 'A':
                keeper.answered(std::nullopt);
                break;
            case 'R':
                --r.held;
                keeper.answered(std::string("Failed to register advertisement"));
                break;
            case 'C':
                keeper.deviceConnected();
                break;
            case 'D':
                keeper.deviceDisconnected();
                break;
            case 'L':
                r.held = 0;
                keeper.forget();
                break;
            case 'E':
                r.addResult = -EIO;
                continue;
            default:
                FAIL() << "unknown event " << e;
        }
        r.addResult = 0;
    }
}

struct Case {
    const char* name;
    const char* events;
    std::vector<std::string> calls;
    Phase phase;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AdvertisementKeeperTest : public ::testing::TestWithParam<Case> {};

TEST_P(AdvertisementKeeperTest, MakesTheseCalls) {
    const Case& c = GetParam();
    Recorder r;
    BlueZAdvertisementKeeper keeper(r.hooks());
    play(keeper, r, c.events);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(keeper.phase(), c.phase);
    // Never two registrations at once, and nothing withdrawn that is not held.
    EXPECT_LE(r.mostHeld, 1);
    EXPECT_FALSE(r.withdrewNothing);
}

const std::string kIOError = "started: Input/output error";

const Case kCases[] = {
    {"AcceptedFirstRegistrationIsReported", "SA", {"add", "started"}, Phase::on},
    {"RefusedFirstRegistrationIsReported",
     "SRCD",
     {"add", "started: Failed to register advertisement"},
     Phase::idle},
    {"FirstRegistrationNotSent", "ES", {"add", kIOError}, Phase::idle},
    // A connection ends the set: withdrawn and registered afresh, silently.
    {"ConnectionRenews", "SACA", {"add", "started", "withdraw", "add"}, Phase::on},
    {"EveryConnectionRenews",
     "SACACA",
     {"add", "started", "withdraw", "add", "withdraw", "add"},
     Phase::on},
    // The controller cannot advertise while connected: nothing is held until
    // a phone disconnects.
    {"RefusedRenewalWaitsForADisconnect",
     "SACRCDA",
     {"add", "started", "withdraw", "add", "add"},
     Phase::on},
    {"RefusedAgainWhileAnotherPhoneStays",
     "SACRDR",
     {"add", "started", "withdraw", "add", "add"},
     Phase::waiting},
    {"RenewalNotSentWaitsForADisconnect",
     "SAECDA",
     {"add", "started", "withdraw", "add", "add"},
     Phase::on},
    // What happens while a registration is pending is dealt with once it is
    // answered.
    {"ConnectionWhileStartingRenewsAfterTheAnswer",
     "SCA",
     {"add", "started", "withdraw", "add"},
     Phase::renewing},
    {"ConnectionWhileRenewingRenewsAgain",
     "SACCA",
     {"add", "started", "withdraw", "add", "withdraw", "add"},
     Phase::renewing},
    {"DisconnectWhileRenewingRetriesAfterARefusal",
     "SACDR",
     {"add", "started", "withdraw", "add", "add"},
     Phase::renewing},
    {"DisconnectWhileRenewingIsForgottenOnSuccess",
     "SACDA",
     {"add", "started", "withdraw", "add"},
     Phase::on},
    {"DisconnectWhileOnChangesNothing", "SAD", {"add", "started"}, Phase::on},
    // Stopping withdraws what is held or pending, and ends the renewals.
    {"StopWithdrawsTheRegistration", "SAXCD", {"add", "started", "withdraw"}, Phase::idle},
    {"StopWithdrawsAPendingOne", "SXA", {"add", "withdraw"}, Phase::idle},
    {"StopWhileRenewingWithdrawsIt",
     "SACXA",
     {"add", "started", "withdraw", "add", "withdraw"},
     Phase::idle},
    {"StopWhileWaitingHasNothingToWithdraw",
     "SACRXD",
     {"add", "started", "withdraw", "add"},
     Phase::idle},
    // A second power-on starts afresh and is reported again.
    {"StartAgainReplacesAndReports",
     "SASA",
     {"add", "started", "withdraw", "add", "started"},
     Phase::on},
    {"StartWhileWaitingAddsAndReports",
     "SACRSA",
     {"add", "started", "withdraw", "add", "add", "started"},
     Phase::on},
    // Once bluetoothd has lost everything nothing is renewed until a start.
    {"LostRegistrationsAreNotRenewed", "SALCDSA", {"add", "started", "add", "started"}, Phase::on},
};

INSTANTIATE_TEST_SUITE_P(Events, AdvertisementKeeperTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
