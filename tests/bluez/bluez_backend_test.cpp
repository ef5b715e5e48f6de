// The real BlueZ backend (through a small echo peripheral) against kivo-ble-sim,
// which plays bluetoothd and a phone on a private dbus-daemon.
#include <gtest/gtest.h>

#include "support/process_runner.h"
#include "support/simulators.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> harnessArgs;
    std::vector<std::string> expectedLines;  // each must appear as a whole line
    std::vector<std::string> forbiddenLines;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class BlueZBackendTest : public ::testing::TestWithParam<Case> {};

bool hasLine(const ProcessResult& r, const std::string& line) {
    const std::string text = "\n" + r.out;
    return text.find("\n" + line + "\n") != std::string::npos;
}

std::string describe(const ProcessResult& r) {
    return "--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

const std::string kPhone = "/org/bluez/hci0/dev_5A_3C_7E_11_22_01";
const std::string kSecondPhone = "/org/bluez/hci0/dev_5A_3C_7E_11_22_02";

TEST_P(BlueZBackendTest, BehavesAsBluetoothdExpects) {
    const Case& c = GetParam();
    std::vector<std::string> simArgs = c.simArgs;
    simArgs.insert(simArgs.end(), {"--child-timeout", "10"});
    std::vector<std::string> harness{buildDirectory() + "/tests/bluez-echo-harness"};
    harness.insert(harness.end(), c.harnessArgs.begin(), c.harnessArgs.end());
    ProcessOptions options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
    const ProcessResult r = runUnderBleSim(simArgs, harness, options);
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    for (const auto& line : c.expectedLines)
        EXPECT_TRUE(hasLine(r, line)) << line << "\n" << describe(r);
    for (const auto& line : c.forbiddenLines)
        EXPECT_FALSE(hasLine(r, line)) << line << "\n" << describe(r);
}

const Case kCases[] = {
    {"EchoWithRequestsAtMtu185",
     {"--scenario", "echo", "--expect-exit", "0"},
     {},
     {"SUBSCRIBED " + kPhone + " 182", "ble-sim: echo of 600 bytes intact",
      "ble-sim: TX read returns the last notification (132 bytes); beyond it "
      "org.bluez.Error.InvalidOffset",
      "ble-sim: write at offset 5 acknowledged by bluetoothd",
      "ble-sim: characteristic 4d593029-28a2-4a6e-a1f0-3c2d5e8f9b01 "
      "flags=write-without-response,write",
      "ble-sim: characteristic d75dc4ca-7b2b-4e9c-8f0a-1d2e3f4a5b6c flags=read,notify "
      "NotifyAcquired",
      "ble-sim: service 7fdd3d1c-38ea-46cf-8b46-314ecf5f240c primary",
      "ble-sim: advertising Type=peripheral LocalName=KB-echo "
      "ServiceUUIDs=7fdd3d1c-38ea-46cf-8b46-314ecf5f240c",
      "UNSUBSCRIBED " + kPhone, "ble-sim: advertisement unregistered"},
     {"REFUSED"}},
    {"EchoWithWritesWithoutResponseAtMtu23",
     {"--scenario", "echo", "--mtu", "23", "--write-type", "command", "--expect-exit", "0"},
     {},
     {"SUBSCRIBED " + kPhone + " 20", "ble-sim: echo of 600 bytes intact"},
     {}},
    {"StalledStackRefusesThenSignalsReadiness",
     {"--scenario", "echo-slow", "--mtu", "23", "--echo-sizes", "600", "--stall-seconds", "1",
      "--expect-exit", "0"},
     {},
     {"REFUSED", "READY_TO_UPDATE", "ble-sim: echo of 600 bytes intact"},
     {}},
    {"StartNotifyNamesTheSubscriberAtItsFirstWrite",
     {"--scenario", "echo", "--notify", "start", "--expect-exit", "0"},
     {},
     {"ble-sim: phone subscribed to TX (StartNotify)", "SUBSCRIBED " + kPhone + " 182",
      "ble-sim: echo of 600 bytes intact", "UNSUBSCRIBED " + kPhone},
     {}},
    // Every subscription is reported and each phone gets its own echoes. 5.66
    // only counts the second phone's subscription up: its write adopts it.
    {"EachPhoneIsServedOn566",
     {"--scenario", "echo-second-central", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"ble-sim: phone " + kSecondPhone +
          " subscribed; bluetoothd holds the socket and only counts up",
      "SUBSCRIBED " + kSecondPhone + " 182", "ble-sim: echo of 60 bytes intact",
      "UNSUBSCRIBED " + kSecondPhone, "ble-sim: scenario echo-second-central passed"},
     {"HELD_WRITE " + kSecondPhone}},
    // From 5.69 each phone has a socket of its own; from 5.76 a socket reaches
    // its own phone only, so each echo must take its writer's socket.
    {"EachPhoneIsServedOn572",
     {"--bluez", "5.72", "--scenario", "echo-second-central", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"SUBSCRIBED " + kSecondPhone + " 182", "ble-sim: echo of 60 bytes intact",
      "ble-sim: scenario echo-second-central passed"},
     {"HELD_WRITE " + kSecondPhone,
      "ble-sim: FAIL AcquireNotify refused: org.bluez.Error.NotPermitted"}},
    {"EachPhoneIsServedOn576",
     {"--bluez", "5.76", "--scenario", "echo-second-central", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"SUBSCRIBED " + kSecondPhone + " 182", "ble-sim: echo of 60 bytes intact",
      "ble-sim: scenario echo-second-central passed"},
     {}},
    // A waiting phone's disconnect closes the first socket in bluetoothd's
    // list, the first phone's: it stays subscribed, answered through Value.
    {"WaitingPhoneLeavingKeepsTheFirstSubscribedOn572",
     {"--bluez", "5.72", "--scenario", "echo-waiting-leaves", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"ble-sim: bluetoothd closed the notification socket acquired for " + kPhone +
          " (the first in its list), though " + kSecondPhone + " left",
      "UNSUBSCRIBED " + kSecondPhone, "ble-sim: scenario echo-waiting-leaves passed"},
     {"HELD_WRITE " + kPhone}},
    // Notifications on, off and on before bluetoothd had the first answer:
    // it goes on reading the first socket and never reads the second.
    {"RepeatedAcquireKeepsTheSocketBluetoothdReadsOn572",
     {"--bluez", "5.72", "--scenario", "echo-subscribe-race", "--expect-exit", "0"},
     {},
     {"ble-sim: bluetoothd already reads a socket for " + kPhone +
          ": the second one is kept open and never read",
      "SUBSCRIBED " + kPhone + " 182", "ble-sim: scenario echo-subscribe-race passed"},
     {}},
    // Paired without a bond: nothing survives the disconnect, so a write
    // before the new subscription waits for it.
    {"PairedWithoutBondWaitsForItsSubscriptionOn566",
     {"--scenario", "echo-paired-reconnect", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"HELD_WRITE " + kPhone, "ble-sim: the echo waited for the subscription"},
     {}},
    {"PairedWithoutBondWaitsForItsSubscriptionOn572",
     {"--bluez", "5.72", "--scenario", "echo-paired-reconnect", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"HELD_WRITE " + kPhone, "ble-sim: the echo waited for the subscription"},
     {}},
    // A bonded phone comes back with its CCC on and no call: its first write
    // subscribes it again, answers go through the socket 5.66 kept or, once
    // 5.72 closed it, as changes of Value.
    {"BondedPhoneReturnsWithoutAnyCallOn566",
     {"--scenario", "echo-bonded", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"ble-sim: phone " + kPhone + " CCC already on: bluetoothd calls nothing",
      "ble-sim: answers after the return came through the kept socket",
      "ble-sim: scenario echo-bonded passed"},
     {}},
    {"BondedPhoneReturnsWithoutAnyCallOn572",
     {"--bluez", "5.72", "--scenario", "echo-bonded", "--expect-exit", "0"},
     {"--exit-after-unsubscribes", "2"},
     {"ble-sim: bluetoothd closed the notification socket acquired for " + kPhone +
          " (its link is gone)",
      "ble-sim: answers after the return came as changes of Value",
      "ble-sim: scenario echo-bonded passed"},
     {}},
    {"UnansweredWriteIsAcknowledgedByBluetoothdAlone",
     {"--scenario", "echo-unanswered", "--expect-exit", "0"},
     {"--never-answer-writes"},
     {"ble-sim: unanswered write acknowledged at once; nothing else reached the phone"},
     {}},
    {"PoweredOffAdapter",
     {"--adapter", "off", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"STATE poweredOff"},
     {"SERVICE ok"}},
    {"NoAdapter",
     {"--adapter", "none", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"STATE unsupported"},
     {}},
    {"AdapterWithoutGattOrAdvertisingManager",
     {"--adapter", "no-managers", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"STATE unsupported"},
     {}},
    {"NoBlueZOnTheBus",
     {"--adapter", "no-bluez", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"STATE unsupported"},
     {}},
    {"AccessDeniedIsUnauthorized",
     {"--adapter", "denied", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"STATE unauthorized"},
     {}},
    {"AdapterPoweredOffWhileAdvertising",
     {"--power-off-after", "0.3", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"ADVERTISING ok", "STATE poweredOff"},
     {}},
    {"AdvertisingLimitReached",
     {"--advertising-error", "max", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"SERVICE ok", "ADVERTISING error: Maximum advertisements reached"},
     {}},
    {"AdvertisementAlreadyExists",
     {"--advertising-error", "already-exists", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"ADVERTISING error: Already Exists"},
     {}},
    {"ApplicationRefused",
     {"--application-error", "failed", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"SERVICE error: Failed to register application"},
     {"ADVERTISING ok"}},
    {"ApplicationInvalidArguments",
     {"--application-error", "invalid-args", "--scenario", "none", "--expect-exit", "1"},
     {},
     {"SERVICE error: Invalid arguments in method call"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, BlueZBackendTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlueZBackendTest, NoSystemBusIsUnsupported) {
    ProcessOptions options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kivo-test-bus";
    const ProcessResult r = runProcess(buildDirectory() + "/tests/bluez-echo-harness", options);
    EXPECT_EQ(r.exitStatus, 1) << describe(r);
    EXPECT_EQ(r.out, "STATE unsupported\n");
}

}  // namespace
