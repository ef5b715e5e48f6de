// The pairer as the peripheral's delegate: power states, registration,
// advertising and its notices, subscriptions, reads and write batches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/crypto_helpers.h"
#include "core/output_texts.h"
#include "pairer_rig.h"

namespace {

using namespace pairertest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FailingState {
    PeripheralState state;
    std::string line;
};

class PowerFailure : public ::testing::TestWithParam<FailingState> {};

TEST_P(PowerFailure, PrintsItsLineAndExitsWithStatusOne) {
    Rig rig;
    rig.peripheral.reportState(GetParam().state);
    rig.queue.runUntilIdle();
    EXPECT_THAT(rig.console.errLines(), ElementsAre(GetParam().line));
    EXPECT_THAT(rig.console.outLines(), IsEmpty());
    ASSERT_EQ(rig.exits.size(), 1u);
    EXPECT_EQ(rig.exits[0].status, 1);
    EXPECT_THAT(rig.peripheral.addedServices(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    States, PowerFailure,
    ::testing::Values(FailingState{PeripheralState::unsupported,
                                   "ERROR: Bluetooth LE peripheral mode is unsupported on this "
                                   "computer (no BlueZ adapter with LE advertising).\n"},
                      FailingState{PeripheralState::unauthorized,
                                   "ERROR: Bluetooth permission denied for this user. Allow access "
                                   "to org.bluez in the system D-Bus policy.\n"},
                      FailingState{PeripheralState::poweredOff,
                                   "ERROR: Bluetooth is powered off on this computer. Turn "
                                   "Bluetooth on (bluetoothctl power on) and retry.\n"}));

TEST(PowerState, UnknownAndResettingDoNothing) {
    Rig rig;
    rig.peripheral.reportState(PeripheralState::unknown);
    rig.peripheral.reportState(PeripheralState::resetting);
    rig.queue.advance(30);
    EXPECT_TRUE(rig.console.lines.empty());
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_EQ(rig.peripheral.removeAllServicesCalls(), 0);
}

TEST(PowerState, PoweredOnPublishesTheServiceAndAdvertises) {
    Rig rig;
    EXPECT_TRUE(rig.peripheral.started());
    rig.powerOn();
    EXPECT_EQ(rig.peripheral.removeAllServicesCalls(), 1);
    ASSERT_EQ(rig.peripheral.addedServices().size(), 1u);
    const GattServiceSpec& service = rig.peripheral.addedServices()[0];
    EXPECT_EQ(service.uuid, KivoPindoConstants::serviceUUID);
    EXPECT_TRUE(service.primary);
    ASSERT_EQ(service.characteristics.size(), 2u);
    EXPECT_EQ(service.characteristics[0].uuid, KivoPindoConstants::rxUUID);
    EXPECT_EQ(service.characteristics[0].properties, 0x08 | 0x04);
    EXPECT_TRUE(service.characteristics[0].writeable);
    EXPECT_FALSE(service.characteristics[0].readable);
    EXPECT_EQ(service.characteristics[1].uuid, KivoPindoConstants::txUUID);
    EXPECT_EQ(service.characteristics[1].properties, 0x02 | 0x10);
    EXPECT_TRUE(service.characteristics[1].readable);
    EXPECT_FALSE(service.characteristics[1].writeable);
    EXPECT_TRUE(rig.peripheral.advertising());
    EXPECT_EQ(rig.peripheral.advertisedName(), "KB-test");
    EXPECT_EQ(rig.peripheral.advertisedServiceUUID(), KivoPindoConstants::serviceUUID);
    EXPECT_TRUE(rig.exits.empty());
}

TEST(PowerState, ReadyGroupInLocalMode) {
    Rig rig;
    rig.powerOn();
    const std::string fingerprint = KivoCryptoHelpers::sdkTokenFingerprint(kSdkToken);
    EXPECT_THAT(
        rig.console.outLines(),
        ElementsAre("READY ble_name=KB-test node_id=brick-f0a0cf model_id=kivo-nimbo "
                    "display_name=\"KIVO NIMBO\"",
                    "SDK token loaded (" + fingerprint + ").",
                    "State directory: " + rig.stateDir.string(),
                    "On iPhone Kivo app: Settings > Devices > Developer mode > Allow community "
                    "devices -> Add Device -> select \"KB-test\""));
    // One burst, flushed after its last line.
    ASSERT_EQ(rig.console.lines.size(), 4u);
    EXPECT_FALSE(rig.console.lines[0].flushed);
    EXPECT_TRUE(rig.console.lines[3].flushed);
    EXPECT_EQ(rig.console.all().find(kSdkToken), std::string::npos);
}

TEST(PowerState, ReadyGroupInCloudModeWithoutToken) {
    RigOptions options;
    options.isCloudMode = true;
    options.sdkToken = "";
    Rig rig(options);
    rig.powerOn();
    const auto lines = rig.console.outLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "SDK token: not provided (optional).");
    EXPECT_EQ(rig.console.find("State directory: "), std::nullopt);
}

TEST(PowerState, RegistrationErrorsEndTheProcess) {
    {
        Rig rig;
        rig.peripheral.addServiceError = "org.bluez.Error.Failed";
        rig.powerOn();
        EXPECT_THAT(rig.console.errLines(),
                    ElementsAre("ERROR: Failed to add BLE service: org.bluez.Error.Failed\n"));
        ASSERT_EQ(rig.exits.size(), 1u);
        EXPECT_EQ(rig.exits[0].status, 1);
        EXPECT_EQ(rig.peripheral.startAdvertisingCalls(), 0);
    }
    {
        Rig rig;
        rig.peripheral.advertisingError = "Maximum advertisements reached";
        rig.powerOn();
        EXPECT_THAT(rig.console.errLines(),
                    ElementsAre("ERROR: Failed to start BLE advertising: Maximum advertisements "
                                "reached\n"));
        ASSERT_EQ(rig.exits.size(), 1u);
        EXPECT_EQ(rig.exits[0].status, 1);
        EXPECT_EQ(rig.console.find("READY "), std::nullopt);
        rig.queue.advance(30);
        EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 0);
    }
}

TEST(PowerState, SecondPowerOnRebuildsServiceAndAdvertising) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.reportState(PeripheralState::resetting);
    rig.powerOn();
    EXPECT_EQ(rig.peripheral.removeAllServicesCalls(), 2);
    EXPECT_EQ(rig.peripheral.startAdvertisingCalls(), 2);
    EXPECT_EQ(rig.console.outLines().size(), 8u);
    // The restart re-arms the notice rather than adding a second one.
    rig.queue.advance(25);
    EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 1);
}

TEST(WaitingNotice, ShownTwentySecondsAfterAdvertisingWhenNobodySubscribed) {
    Rig rig;
    rig.powerOn();
    rig.queue.advance(19.99);
    EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 0);
    rig.queue.advance(0.01);
    ASSERT_EQ(rig.console.count("BLE_WAITING_20S"), 1);
    const auto line = rig.console.find("BLE_WAITING_20S");
    EXPECT_DOUBLE_EQ(line->time, 20.0);
    EXPECT_TRUE(line->flushed);
    rig.queue.advance(100);
    EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 1);
}

TEST(WaitingNotice, NotShownWhenAPhoneSubscribedInTime) {
    Rig rig;
    rig.powerOn();
    rig.queue.advance(19);
    Phone phone(rig);
    phone.subscribe();
    phone.unsubscribe();  // leaving again does not bring the notice back
    rig.queue.advance(60);
    EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 0);
    EXPECT_TRUE(rig.pairer->hasEverSubscribed());
}

TEST(WaitingNotice, GoneWithThePairer) {
    Rig rig;
    rig.powerOn();
    rig.pairer.reset();
    rig.queue.advance(30);
    EXPECT_EQ(rig.console.count("BLE_WAITING_20S"), 0);
}

TEST(Subscription, PrintsTheLineForEachAndALaterSubscriptionTakesNothing) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.subscribe("a", 20);
    rig.peripheral.subscribe("b", 182);
    EXPECT_EQ(rig.console.count("BLE central subscribed (maxUpdateValueLength=20)"), 1);
    EXPECT_EQ(rig.console.count("BLE central subscribed (maxUpdateValueLength=182)"), 1);
    EXPECT_TRUE(rig.console.find("BLE central subscribed")->flushed);
    ASSERT_TRUE(rig.pairer->servedCentral());
    EXPECT_EQ(rig.pairer->servedCentral()->id, "a");
    EXPECT_TRUE(rig.pairer->isSubscribed("b"));
}

TEST(Subscription, UnsubscribeOfAnotherCentralChangesNothing) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    ASSERT_TRUE(phone.hello());
    rig.peripheral.unsubscribe(Central{"stranger", 20});
    EXPECT_EQ(rig.console.count("BLE central disconnected before completion; still advertising..."),
              0);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::waitClientFinished);
    EXPECT_TRUE(rig.pairer->plaintextBlocked());
    ASSERT_TRUE(rig.pairer->servedCentral());
}

TEST(Subscription, DisconnectBeforeCompletionResetsAndAFreshHelloWorks) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "phone-1", 20);
    phone.subscribe();
    ASSERT_TRUE(phone.hello());
    const std::string firstSession = rig.pairer->session().sessionIdB64();
    // Leave with a half-received answer and a half-written message.
    rig.pairer->sendStatus("wifi_connecting");
    rig.peripheral.write(phone.central(), Bytes{0xFE, 0x00, 0x02, '{'});
    ASSERT_GT(rig.pairer->transmitQueue().size(), 0u);
    phone.unsubscribe();

    EXPECT_EQ(rig.console.count("BLE central disconnected before completion; still advertising..."),
              1);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
    EXPECT_FALSE(rig.pairer->plaintextBlocked());
    EXPECT_FALSE(rig.pairer->servedCentral());
    EXPECT_EQ(rig.pairer->transmitQueue().size(), 0u);
    EXPECT_FALSE(rig.pairer->transmitQueue().sending());
    EXPECT_TRUE(rig.pairer->transmitQueue().lastValue().empty());
    EXPECT_TRUE(rig.peripheral.advertising());

    const std::size_t sent = rig.peripheral.notifications().size();
    rig.queue.advance(1);
    EXPECT_EQ(rig.peripheral.notifications().size(), sent);  // nothing left over is sent

    Phone again(rig, "phone-1", 20);
    again.pair();
    EXPECT_NE(rig.pairer->session().sessionIdB64(), firstSession);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::ready);
}

TEST(Reads, AnswerFromTheLastValueSent) {
    Rig rig;
    rig.powerOn();
    const Central central = rig.peripheral.subscribe("a", 182);
    // Nothing sent yet: an empty value at offset 0.
    auto empty = rig.peripheral.read(central, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result, AttResult::success);
    EXPECT_TRUE(empty->value.empty());

    rig.pairer->transmitQueue().enqueueBare(bytesOf("abcdef"));
    struct Row {
        int offset;
        AttResult result;
        std::string value;
    };
    for (const Row& row : {Row{0, AttResult::success, "abcdef"}, Row{4, AttResult::success, "ef"},
                           Row{6, AttResult::success, ""}, Row{7, AttResult::invalidOffset, ""},
                           Row{-1, AttResult::invalidOffset, ""}}) {
        SCOPED_TRACE(row.offset);
        auto answer = rig.peripheral.read(central, row.offset);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result, row.result);
        EXPECT_EQ(textOf(answer->value), row.value);
    }
}

// A 60-byte JSON message that asks for the device information.
std::string sixtyByteRequest() {
    std::string text = R"({"action":"get_device_info","pad":")";
    text += std::string(60 - text.size() - 2, 'x');
    text += "\"}";
    return text;
}

Bytes slice(const std::string& text, std::size_t from, std::size_t count) {
    return bytesOf(text.substr(from, count));
}

TEST(Writes, LongWriteIsOnePart) {
    Rig rig;
    rig.powerOn();
    const Central central = rig.peripheral.subscribe("a", 182);
    const std::string text = sixtyByteRequest();
    ASSERT_EQ(text.size(), 60u);
    const RequestId id = rig.peripheral.writeBatch(
        central, {{0, slice(text, 0, 20)}, {20, slice(text, 20, 20)}, {40, slice(text, 40, 20)}});
    ASSERT_EQ(rig.peripheral.answerCount(id), 1);
    EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::success);
    EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=false"), 1);
}

TEST(Writes, MalformedLongWritesFailTheWholeBatch) {
    const std::string text = sixtyByteRequest();
    using Parts = std::vector<FakePeripheral::WritePart>;
    const std::vector<std::pair<std::string, Parts>> rows = {
        {"gap", {{0, slice(text, 0, 20)}, {20, slice(text, 20, 20)}, {41, slice(text, 40, 20)}}},
        {"overlap",
         {{0, slice(text, 0, 20)}, {20, slice(text, 20, 20)}, {30, slice(text, 30, 30)}}},
        {"no first part", {{20, slice(text, 20, 40)}}},
        {"negative", {{0, slice(text, 0, 20)}, {-20, slice(text, 20, 40)}}},
        {"good part, then bad",
         {{0, bytesOf(text)}, {0, slice(text, 0, 20)}, {19, slice(text, 20, 40)}}},
    };
    for (const auto& [name, parts] : rows) {
        SCOPED_TRACE(name);
        Rig rig;
        rig.powerOn();
        const Central central = rig.peripheral.subscribe("a", 182);
        const RequestId id = rig.peripheral.writeBatch(central, parts);
        ASSERT_EQ(rig.peripheral.answers().size(), 1u);
        EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::invalidOffset);
        // Nothing was fed: no message, no answer to the phone.
        EXPECT_EQ(rig.console.find("RX action="), std::nullopt);
        EXPECT_TRUE(rig.peripheral.notifications().empty());
    }
}

// bluetoothd never delivers more than 512 bytes in one value, a joined long
// write included; anything longer is refused whole and never parsed.
TEST(Writes, ValuesLongerThan512BytesAreRefused) {
    // An unframed JSON message of exactly the given size.
    const auto request = [](std::size_t size) {
        std::string text = R"({"action":"get_device_info","pad":")";
        text += std::string(size - text.size() - 2, 'x') + "\"}";
        return text;
    };
    using Parts = std::vector<FakePeripheral::WritePart>;
    const std::string at512 = request(512);
    const std::string at513 = request(513);
    const std::string huge = request(64 * 1024);
    const struct {
        std::string name;
        Parts parts;
        bool accepted;
    } rows[] = {
        {"512 bytes", {{0, bytesOf(at512)}}, true},
        {"513 bytes", {{0, bytesOf(at513)}}, false},
        {"64 KiB", {{0, bytesOf(huge)}}, false},
        {"long write to 512", {{0, slice(at512, 0, 500)}, {500, slice(at512, 500, 12)}}, true},
        {"long write to 513", {{0, slice(at513, 0, 500)}, {500, slice(at513, 500, 13)}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.powerOn();
        const Central central = rig.peripheral.subscribe("a", 182);
        const RequestId id = rig.peripheral.writeBatch(central, row.parts);
        ASSERT_EQ(rig.peripheral.answers().size(), 1u);
        EXPECT_EQ(rig.peripheral.answerFor(id)->result,
                  row.accepted ? AttResult::success : AttResult::writeNotPermitted);
        EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=false"),
                  row.accepted ? 1 : 0);
    }
}

TEST(Writes, SecondCentralIsRefused) {
    Rig rig;
    rig.powerOn();
    Phone first(rig, "phone-1");
    first.subscribe();
    const Central second{"phone-2", 182};
    const RequestId id =
        rig.peripheral.writeBatch(second, {{0, bytesOf(R"({"action":"get_device_info"})")}});
    ASSERT_EQ(rig.peripheral.answerCount(id), 1);
    EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::writeNotPermitted);
    EXPECT_EQ(rig.console.find("RX action="), std::nullopt);
    // The subscribed phone is still served.
    const RequestId own = rig.peripheral.writeBatch(first.central(), {{0, bytesOf("{}")}});
    EXPECT_EQ(rig.peripheral.answerFor(own)->result, AttResult::success);
    EXPECT_TRUE(rig.pairer->servedCentral());
    EXPECT_EQ(rig.pairer->servedCentral()->id, "phone-1");
}

TEST(Writes, AnyCentralMayWriteWhileNobodyIsSubscribed) {
    Rig rig;
    rig.powerOn();
    const RequestId id =
        rig.peripheral.write(Central{"anyone", 20}, bytesOf(R"({"action":"get_device_info"})"));
    EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::success);
    EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=false"), 1);
    // The answer waits in the queue: nobody is subscribed to receive it.
    EXPECT_TRUE(rig.peripheral.notifications().empty());
    EXPECT_GT(rig.pairer->transmitQueue().size(), 0u);
}

TEST(Writes, EmptyBatchIsIgnoredAndAbsentValueIsEmpty) {
    Rig rig;
    rig.powerOn();
    rig.peripheral.writeNothing();
    EXPECT_TRUE(rig.peripheral.answers().empty());
    const Central central = rig.peripheral.subscribe("a", 182);
    const RequestId id = rig.peripheral.writeBatch(central, {{0, std::nullopt}});
    EXPECT_EQ(rig.peripheral.answerFor(id)->result, AttResult::success);
    // An empty value is an empty message: not JSON.
    EXPECT_EQ(rig.pairer->transmitQueue().size() + rig.peripheral.notifications().size(), 1u);
    rig.flush();
    EXPECT_EQ(textOf(rig.peripheral.notifications().back().value), "error_invalid_command");
}

TEST(Writes, ChunkedMessageFromSeveralWrites) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig, "phone-1", 20);
    phone.subscribe();
    phone.send(Json{{"action", "get_device_info"}, {"padding", std::string(80, 'p')}});
    rig.flush();
    const auto messages = phone.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body.value("type", ""), "device_info");
    EXPECT_FALSE(messages[0].encrypted);
    EXPECT_EQ(messages[0].body, rig.pairer->session().deviceInfo(true));
}

}  // namespace
