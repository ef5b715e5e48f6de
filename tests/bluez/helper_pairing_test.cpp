// The real kivoseltra-pair in local mode under kivo-ble-sim (bluetoothd and a
// phone on a private dbus-daemon), with the device-token check answered by a
// loopback HTTPS server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <tuple>

#include "core/json.h"
#include "helper_under_sim.h"

namespace {

using namespace helpertest;

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class HelperPairingTest : public HelperUnderSim {};

TEST_F(HelperPairingTest, FullProvisioningSavesBothStateFiles) {
    const ProcessResult r = run({"--scenario", "provision", "--expect-exit", "0"});
    ASSERT_EQ(r.exitStatus, 0) << describe(r);

    std::smatch ready;
    const std::regex readyLine(
        "^READY ble_name=KB-mac node_id=(brick-[0-9a-f]{6}) model_id=kivo-nimbo "
        "display_name=\"KIVO NIMBO\"$");
    const auto lines = linesOf(r.out);
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, ready, readyLine);
    });
    ASSERT_NE(it, lines.end()) << describe(r);
    const std::string nodeId = ready[1];
    // The READY group, in order.
    ASSERT_LE(it + 4, lines.end());
    EXPECT_TRUE(std::regex_match(*(it + 1), std::regex(R"(^SDK token loaded \(.+\)\.$)")))
        << *(it + 1);
    EXPECT_EQ(*(it + 2), "State directory: " + stateDir().string());
    EXPECT_EQ(
        *(it + 3),
        "On iPhone Kivo app: Settings > Devices > Developer mode > Allow community devices -> "
        "Add Device -> select \"KB-mac\"");

    for (const std::string& line : std::vector<std::string>{
             "BLE central subscribed (maxUpdateValueLength=182)",
             "RX action=pairing_client_hello decrypted=false",
             "RX action=pairing_encrypted decrypted=false",
             "RX action=pairing_client_finished decrypted=true",
             "RX action=provision_v2 decrypted=true",
             "Pairing confirmed by Kivo app.",
             "PAIRED_OK state_dir=" + stateDir().string() + " node_id=" + nodeId +
                 " model_id=kivo-nimbo",
             "ble-sim: server hello node_id=" + nodeId + " verified; session established",
             "ble-sim: status (encrypted) pairing_confirmed, sdk_token present",
             "ble-sim: status (encrypted) wifi_connecting",
             "ble-sim: status (encrypted) wifi_connected",
             "ble-sim: status (encrypted) auth_ok",
             "ble-sim: advertisement unregistered",
             "ble-sim: scenario provision passed",
             "ble-sim: command exited with status 0",
         })
        EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << describe(r);
    EXPECT_TRUE(helperErrorLines(r).empty()) << describe(r);

    EXPECT_EQ(modeOf(stateDir()), 0700u);
    EXPECT_EQ(modeOf(stateDir() / "pairing.json"), 0600u);
    EXPECT_EQ(modeOf(stateDir() / "identity.json"), 0600u);
    std::ifstream in(stateDir() / "pairing.json");
    const Json record = Json::parse(in);
    EXPECT_EQ(record["access_token"], kAccessToken);
    EXPECT_EQ(record["refresh_token"], kRefreshToken);
    EXPECT_EQ(record["node_id"], nodeId);
    EXPECT_EQ(record["sdk_token_hint"], kSdkToken.substr(0, 12));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/fetch_vms");
}

struct FailureCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> helperArgs;
    std::string errorText;  // the helper's whole standard error
};

class HelperBluetoothFailureTest : public HelperPairingTest,
                                   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HelperBluetoothFailureTest, EndsWithOneErrorLineAndStatusOne) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args = c.simArgs;
    args.insert(args.end(), {"--expect-exit", "1"});
    const ProcessResult r = run(args, c.helperArgs);
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    const auto errors = helperErrorLines(r);
    ASSERT_EQ(errors.size(), 1u) << describe(r);
    EXPECT_EQ(errors[0] + "\n", c.errorText);
    EXPECT_FALSE(fs::exists(stateDir() / "pairing.json"));
}

const FailureCase kFailures[] = {
    {"NoAdapter",
     {"--adapter", "none", "--scenario", "none"},
     {},
     "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ adapter with "
     "LE advertising).\n"},
    {"NoBlueZ",
     {"--adapter", "no-bluez", "--scenario", "none"},
     {},
     "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ adapter with "
     "LE advertising).\n"},
    {"NoAdvertisingManager",
     {"--adapter", "no-managers", "--scenario", "none"},
     {},
     "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ adapter with "
     "LE advertising).\n"},
    {"AccessDenied",
     {"--adapter", "denied", "--scenario", "none"},
     {},
     "ERROR: Bluetooth permission denied for this user. Allow access to org.bluez in the system "
     "D-Bus policy.\n"},
    {"PoweredOff",
     {"--adapter", "off", "--scenario", "none"},
     {},
     "ERROR: Bluetooth is powered off on this computer. Turn Bluetooth on (bluetoothctl power on) "
     "and retry.\n"},
    {"AdvertisingLimit",
     {"--advertising-error", "max", "--scenario", "none"},
     {},
     "ERROR: Failed to start BLE advertising: Maximum advertisements reached\n"},
    {"ApplicationRefused",
     {"--application-error", "failed", "--scenario", "none"},
     {},
     "ERROR: Failed to add BLE service: Failed to register application\n"},
    {"TimeOut", {"--scenario", "none"}, {"--timeout", "2"}, "ERROR: Pairing timed out after 2s.\n"},
};

INSTANTIATE_TEST_SUITE_P(Bluetooth, HelperBluetoothFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperPairingTest, NoSystemBusIsUnsupported) {
    ProcessOptions options;
    options.arguments = {"--state-dir", stateDir().string()};
    options.environment["KIVO_SDK_TOKEN"] = kSdkToken;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] =
        "unix:path=" + (temp_.path() / "no-bus").string();
    const ProcessResult r = runProcess(helperPath(), options);
    EXPECT_EQ(r.exitStatus, 1) << describe(r);
    EXPECT_EQ(r.err,
              "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ "
              "adapter with LE advertising).\n");
    EXPECT_EQ(r.out.find("READY"), std::string::npos);
}

// Phone behaviours that end, after their twist, in a successful pairing, each
// against every generation of bluetoothd the simulator models.
struct PhoneCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> expectedLines;
    // Lines only one generation shows.
    std::map<std::string, std::vector<std::string>> generationLines = {};
    // Lines that must appear exactly this often.
    std::map<std::string, int> lineCounts = {};
    std::vector<std::string> helperArgs = {};
};

class HelperPhoneScenarioTest
    : public HelperPairingTest,
      public ::testing::WithParamInterface<std::tuple<PhoneCase, std::string>> {};

TEST_P(HelperPhoneScenarioTest, PairsInTheEnd) {
    const auto& [c, generation] = GetParam();
    std::vector<std::string> args = c.simArgs;
    args.insert(args.end(), {"--bluez", generation, "--expect-exit", "0"});
    const ProcessResult r = run(args, c.helperArgs);
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    std::vector<std::string> expected = c.expectedLines;
    if (const auto it = c.generationLines.find(generation); it != c.generationLines.end())
        expected.insert(expected.end(), it->second.begin(), it->second.end());
    for (const auto& line : expected)
        EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << describe(r);
    for (const auto& [line, count] : c.lineCounts)
        EXPECT_EQ(countLines(r.out, line), count) << line << "\n" << describe(r);
    EXPECT_TRUE(hasLine(r.out, "ble-sim: status (encrypted) auth_ok")) << describe(r);
    EXPECT_TRUE(hasLine(r.out, "ble-sim: org.bluez adapter=powered bluetoothd=" + generation))
        << describe(r);
    EXPECT_TRUE(fs::exists(stateDir() / "pairing.json"));
}

const std::string kDisconnected =
    "BLE central disconnected before completion; still advertising...";
const std::string kSubscribed182 = "BLE central subscribed (maxUpdateValueLength=182)";
const std::string kHello = "RX action=pairing_client_hello decrypted=false";
const std::string kFirstPhone = "/org/bluez/hci0/dev_5A_3C_7E_11_22_01";
const std::string kSecondPhone = "/org/bluez/hci0/dev_5A_3C_7E_11_22_02";
const std::string kCountsUp = "ble-sim: phone " + kSecondPhone +
                              " subscribed; bluetoothd holds the socket and only counts up";
const std::string kOverheard = "ble-sim: second phone overheard an encrypted record it cannot read";
const std::string kFirstSocketClosed =
    "ble-sim: bluetoothd closed the notification socket acquired for " + kFirstPhone +
    " (the first in its list), though " + kSecondPhone + " left";
const std::string kBondedSocketClosed =
    "ble-sim: bluetoothd closed the notification socket acquired for " + kFirstPhone +
    " (its link is gone)";
const std::string kAnsweredThroughValue =
    "ble-sim: answers after the return came as changes of Value";
const std::string kSecondSocketUnread = "ble-sim: bluetoothd already reads a socket for " +
                                        kFirstPhone +
                                        ": the second one is kept open and never read";
// The last line of the group printed once advertising runs.
const std::string kInstructions =
    "On iPhone Kivo app: Settings > Devices > Developer mode > Allow community devices -> Add "
    "Device -> select \"KB-mac\"";

const PhoneCase kPhoneCases[] = {
    {"Provision", {"--scenario", "provision"}, {kSubscribed182}},
    {"DeviceInfoAsOneLongWrite",
     {"--scenario", "device-info", "--mtu", "23"},
     {"RX action=get_device_info decrypted=false"}},
    // The refusal of a stray offset stays in the helper: the phone was told
    // success, and the pairing goes on unharmed.
    {"BadHello",
     {"--scenario", "bad-hello"},
     {"ble-sim: write at offset 5 acknowledged by bluetoothd",
      "ble-sim: status (plain) error_pairing_invalid_hello"}},
    {"ReplayedRecord", {"--scenario", "replay"}, {"ble-sim: status (plain) error_pairing_decrypt"}},
    {"ReflectedRecord",
     {"--scenario", "reflect"},
     {"ble-sim: status (plain) error_pairing_decrypt"}},
    // A second, bonded phone subscribes and, while the first pairs, writes
    // what is not a hello: refused, with no answer; the first is served
    // throughout. Until 5.76 the second overhears the first's records.
    {"SecondCentral",
     {"--scenario", "second-central"},
     {"ble-sim: second phone's writes acknowledged by bluetoothd"},
     {{"5.66", {kCountsUp, kOverheard}},
      {"5.72", {kOverheard}},
      {"5.76", {"ble-sim: second phone heard nothing of the first phone's pairing"}}},
     {{kHello, 1},
      {"RX action=get_device_info decrypted=false", 0},
      {"RX action=wifi_scan decrypted=false", 0},
      {kSubscribed182, 2},
      {kDisconnected, 0}}},
    // A waiting phone leaves without a word. From 5.69 bluetoothd then closes
    // the first socket in its list, the served phone's, and keeps its CCC on:
    // the served phone stays subscribed and is answered through Value.
    {"WaitingPhoneLeaves",
     {"--scenario", "waiting-phone-leaves"},
     {"ble-sim: the second phone left without a word"},
     {{"5.66", {kCountsUp}}, {"5.72", {kFirstSocketClosed}}, {"5.76", {kFirstSocketClosed}}},
     {{kHello, 1}, {kDisconnected, 0}}},
    // The first phone says hello and stays idle; the second's hello takes over.
    {"SecondPhoneTakesOver",
     {"--scenario", "second-takes-over"},
     {"ble-sim: the first phone stays connected and idle"},
     {},
     {{kHello, 2}, {kSubscribed182, 2}, {kDisconnected, 0}}},
    // The phone that took over leaves; the first, still subscribed with no
    // new call to come, starts again with a hello.
    {"FirstPhoneResumesAfterTheSecondLeft",
     {"--scenario", "first-resumes"},
     {"ble-sim: the second phone left after its hello"},
     {},
     {{kHello, 3}, {kSubscribed182, 2}, {kDisconnected, 1}}},
    // The server hello waits for the subscription, chunked for the phone's MTU.
    {"HelloBeforeSubscribing",
     {"--scenario", "hello-before-subscribe"},
     {"ble-sim: no answer to the hello before subscribing"},
     {},
     {{kSubscribed182, 1}, {kHello, 1}}},
    {"HelloBeforeSubscribingAtMTU23",
     {"--scenario", "hello-before-subscribe", "--mtu", "23"},
     {"BLE central subscribed (maxUpdateValueLength=20)"},
     {},
     {{kHello, 1}}},
    {"DisconnectMidPairing", {"--scenario", "disconnect"}, {kDisconnected}},
    // A bonded phone comes back with its CCC still on: no AcquireNotify, yet
    // the helper serves it from its first write.
    {"BondedPhoneComesBack",
     {"--scenario", "bonded-reconnect"},
     {kDisconnected,
      "ble-sim: phone /org/bluez/hci0/dev_5A_3C_7E_11_22_01 CCC already on: "
      "bluetoothd calls nothing"},
     {{"5.66", {"ble-sim: answers after the return came through the kept socket"}},
      {"5.72", {kBondedSocketClosed, kAnsweredThroughValue}},
      {"5.76", {kBondedSocketClosed, kAnsweredThroughValue}}},
     {{kSubscribed182, 2}, {"ble-sim: phone subscribed to TX (AcquireNotify, mtu 185)", 1}}},
    // Notifications turned on, off and on before bluetoothd had the first
    // answer: from 5.69 it reads the first socket only.
    {"RepeatedAcquireRace",
     {"--scenario", "subscribe-race"},
     {},
     {{"5.66", {"ble-sim: bluetoothd takes a second socket for the characteristic and reads both"}},
      {"5.72", {kSecondSocketUnread}},
      {"5.76", {kSecondSocketUnread}}},
     {{kSubscribed182, 1}, {kDisconnected, 0}}},
    // Paired without a bond: bluetoothd keeps nothing across the disconnect,
    // so the returning phone's hello waits for its subscription.
    {"PairedWithoutBondComesBack",
     {"--scenario", "paired-reconnect"},
     {"ble-sim: phone " + kFirstPhone + " connected (paired, no bond)",
      "ble-sim: no answer to the hello before subscribing"},
     {},
     {{kSubscribed182, 2}, {kDisconnected, 1}}},
    {"SlowStack",
     {"--scenario", "slow-stack", "--stall-seconds", "2"},
     {"BLE central subscribed (maxUpdateValueLength=20)",
      "ble-sim: server hello complete after the stall"}},
    {"WritesWithoutResponse",
     {"--scenario", "provision", "--write-type", "command", "--mtu", "23"},
     {"BLE central subscribed (maxUpdateValueLength=20)"}},
    // bluetoothd shortens a name that does not fit the scan response.
    {"LongNameIsShortenedNotRefused",
     {"--scenario", "provision"},
     {"ble-sim: scan response carries the shortened name KB-a-rather-long-advertised-n",
      "ble-sim: advertising Type=peripheral LocalName=KB-a-rather-long-advertised-name "
      "ServiceUUIDs=7fdd3d1c-38ea-46cf-8b46-314ecf5f240c"},
     {},
     {},
     {"--ble-name", "KB-a-rather-long-advertised-name"}},
    {"StartNotifyFallback",
     {"--scenario", "provision", "--notify", "start"},
     {"ble-sim: phone subscribed to TX (StartNotify)", kSubscribed182}},
    // The connection ends the advertising set; the helper registers it again
    // at once, silently, and withdraws it at success.
    {"AdvertisesWhileAPhoneIsConnected",
     {"--scenario", "third-party-scan"},
     {"ble-sim: a third party scanning while the first phone is connected and pairing sees "
      "KB-mac with service 7fdd3d1c-38ea-46cf-8b46-314ecf5f240c",
      "ble-sim: a third party scanning after the pairing succeeded sees no advertisement of ours"},
     {},
     {{kInstructions, 1}, {kDisconnected, 0}}},
    // A controller that cannot advertise while connected: the kernel refuses
    // the new registration, nothing is printed, and advertising comes back
    // when the phone has gone.
    {"ControllerCannotAdvertiseWhileConnected",
     {"--scenario", "third-party-scan", "--advertise-while-connected", "no"},
     {"ble-sim: a third party scanning while the first phone is connected and pairing sees no "
      "advertisement of ours",
      "ble-sim: a third party scanning after the first phone disconnected sees KB-mac with "
      "service 7fdd3d1c-38ea-46cf-8b46-314ecf5f240c",
      "ble-sim: a third party scanning after the pairing succeeded sees no advertisement of ours"},
     {},
     {{kInstructions, 1}, {kDisconnected, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Phone, HelperPhoneScenarioTest,
                         ::testing::Combine(::testing::ValuesIn(kPhoneCases),
                                            ::testing::Values("5.66", "5.72", "5.76")),
                         [](const auto& info) {
                             std::string generation = std::get<1>(info.param);
                             std::replace(generation.begin(), generation.end(), '.', '_');
                             return std::string(std::get<0>(info.param).name) + "_BlueZ" +
                                    generation;
                         });

TEST_F(HelperPairingTest, RejectedDeviceTokenKeepsWaitingAndSavesNothing) {
    rejectTokens_ = true;
    const ProcessResult r =
        run({"--scenario", "provision", "--expect-status", "auth_failed", "--expect-exit", "1"},
            {"--timeout", "4"});
    EXPECT_EQ(r.exitStatus, 0) << describe(r);
    const auto errors = helperErrorLines(r);
    ASSERT_EQ(errors.size(), 2u) << describe(r);
    EXPECT_EQ(errors[0], "ERROR: Device token verification rejected (HTTP 401).");
    EXPECT_EQ(errors[1], "ERROR: Pairing timed out after 4s.");
    EXPECT_FALSE(fs::exists(stateDir() / "pairing.json"));
}

}  // namespace
