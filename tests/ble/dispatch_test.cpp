// Dispatch of the phone's messages: every action in plain text and inside a
// record, before and after the hello and the confirmation, and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cctype>

#include "pairer_rig.h"

namespace {

using namespace pairertest;

// What the phone is expected to get back.
struct Expect {
    std::string what;  // a status code, "device_info", "wifi_scan_result" or "" for nothing
    bool encrypted = false;
};

const Expect kNothing{"", false};
Expect bare(std::string status) {
    return {std::move(status), false};
}
Expect sealed(std::string status) {
    return {std::move(status), true};
}

struct ActionRow {
    std::string action;  // "<none>": no action key at all
    Expect plainFresh;
    Expect plainAfterHello;
    Expect encryptedBeforeConfirm;
    Expect encryptedAfterConfirm;
};

void PrintTo(const ActionRow& row, std::ostream* os) {
    *os << row.action;
}

Json messageFor(const std::string& action) {
    if (action == "<none>")
        return Json{{"note", "no action"}};
    return Json{{"action", action}};
}

std::string kindOf(const Incoming& m) {
    if (m.body.is_object()) {
        const std::string type = m.body.value("type", "");
        if (type == "status")
            return m.body.value("status", "");
        return type;
    }
    return m.text;
}

enum class Stage { fresh, afterHello, beforeConfirm, afterConfirm };

class ActionTable : public ::testing::TestWithParam<ActionRow> {
  protected:
    void check(Stage stage, const Expect& expect) {
        Rig rig;
        rig.powerOn();
        Phone phone(rig);
        phone.subscribe();
        const Json message = messageFor(GetParam().action);
        switch (stage) {
            case Stage::fresh:
                phone.send(message);
                break;
            case Stage::afterHello:
                ASSERT_TRUE(phone.hello());
                phone.send(message);
                break;
            case Stage::beforeConfirm:
                ASSERT_TRUE(phone.hello());
                phone.sendEncrypted(message);
                break;
            case Stage::afterConfirm:
                phone.pair();
                phone.sendEncrypted(message);
                break;
        }
        rig.flush();
        const auto got = phone.take();
        if (expect.what.empty()) {
            EXPECT_TRUE(got.empty()) << "got " << got.front().text;
            return;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(kindOf(got[0]), expect.what);
        EXPECT_EQ(got[0].encrypted, expect.encrypted);
        EXPECT_TRUE(rig.exits.empty());
    }
};

TEST_P(ActionTable, PlainBeforeAnyHello) {
    check(Stage::fresh, GetParam().plainFresh);
}
TEST_P(ActionTable, PlainAfterAHello) {
    check(Stage::afterHello, GetParam().plainAfterHello);
}
TEST_P(ActionTable, EncryptedBeforeConfirmation) {
    check(Stage::beforeConfirm, GetParam().encryptedBeforeConfirm);
}
TEST_P(ActionTable, EncryptedAfterConfirmation) {
    check(Stage::afterConfirm, GetParam().encryptedAfterConfirm);
}

std::vector<ActionRow> actionRows() {
    std::vector<ActionRow> rows = {
        // A hello without its fields fails before it touches a running session.
        {"pairing_client_hello", bare("error_pairing_invalid_hello"),
         sealed("error_pairing_invalid_hello"), sealed("error_unknown_action"),
         sealed("error_unknown_action")},
        {"get_device_info",
         {"device_info", false},
         {"device_info", false},
         {"device_info", false},
         {"device_info", false}},
        // The second client finished is refused and ends the session: bare answer.
        {"pairing_client_finished", bare("error_unknown_action"), kNothing,
         sealed("pairing_confirmed"), bare("error_pairing_decrypt")},
        {"wifi_scan",
         bare("error_encryption_required"),
         kNothing,
         sealed("error_pairing_confirm_required"),
         {"wifi_scan_result", true}},
        // Without its fields a provisioning request stops at the first check.
        {"provision_v2", bare("error_encryption_required"), kNothing,
         sealed("error_pairing_confirm_required"), sealed("error_missing_credentials")},
        {"pairing_encrypted", bare("error_pairing_decrypt"), bare("error_pairing_decrypt"),
         sealed("error_unknown_action"), sealed("error_unknown_action")},
        {"reboot", bare("error_unknown_action"), kNothing, sealed("error_unknown_action"),
         sealed("error_unknown_action")},
        {"<none>", bare("error_unknown_action"), kNothing, sealed("error_unknown_action"),
         sealed("error_unknown_action")},
        {"", bare("error_unknown_action"), kNothing, sealed("error_unknown_action"),
         sealed("error_unknown_action")},
    };
    for (const char* action :
         {"provision", "ota", "device.ota", "unpair", "set_wifi", "set_auth"}) {
        rows.push_back({action, bare("error_encryption_required"), kNothing,
                        sealed("error_pairing_confirm_required"), sealed("error_unknown_action")});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Actions, ActionTable, ::testing::ValuesIn(actionRows()),
                         [](const auto& info) {
                             std::string name =
                                 info.param.action.empty() ? "empty" : info.param.action;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

TEST(Dispatch, WifiScanResultHasTheOneNetwork) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    phone.sendEncrypted(Json{{"action", "wifi_scan"}});
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, Json::parse(R"({"type":"wifi_scan_result","networks":[
        {"ssid":"Use current connection","rssi":-40,"secure":false}]})"));
}

TEST(Dispatch, RecordPrintsOuterAndInnerLines) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    EXPECT_EQ(rig.console.count("RX action=pairing_client_hello decrypted=false"), 1);
    EXPECT_EQ(rig.console.count("RX action=pairing_encrypted decrypted=false"), 1);
    EXPECT_EQ(rig.console.count("RX action=pairing_client_finished decrypted=true"), 1);
    const auto confirmed = rig.console.find("Pairing confirmed by Kivo app.");
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(confirmed->flushed);
    EXPECT_TRUE(rig.console.find("RX action=")->flushed);
}

TEST(Dispatch, PairingConfirmedCarriesTheSDKTokenOnlyWhenThereIsOne) {
    for (const std::string& token : {kSdkToken, std::string()}) {
        SCOPED_TRACE(token.empty() ? "without token" : "with token");
        RigOptions options;
        options.sdkToken = token;
        Rig rig(options);
        rig.powerOn();
        Phone phone(rig);
        phone.subscribe();
        ASSERT_TRUE(phone.hello());
        phone.sendEncrypted(Json{{"action", "pairing_client_finished"}});
        rig.flush();
        const auto got = phone.take();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].encrypted);
        EXPECT_EQ(got[0].body.value("status", ""), "pairing_confirmed");
        if (token.empty()) {
            EXPECT_FALSE(got[0].body.contains("sdk_token"));
        } else {
            EXPECT_EQ(got[0].body.value("sdk_token", ""), token);
        }
        // Any other status never carries it.
        phone.sendEncrypted(Json{{"action", "reboot"}});
        rig.flush();
        const auto other = phone.take();
        ASSERT_EQ(other.size(), 1u);
        EXPECT_FALSE(other[0].body.contains("sdk_token"));
        // The token never reaches an output line.
        if (!token.empty()) {
            EXPECT_EQ(rig.console.all().find(token), std::string::npos);
        }
    }
}

struct BadInput {
    std::string name;
    Bytes bytes;
};

std::vector<BadInput> badInputs() {
    return {
        {"array", bytesOf(R"([{"action":"get_device_info"}])")},
        {"bare string", bytesOf(R"("get_device_info")")},
        {"number", bytesOf("5")},
        {"truncated", bytesOf(R"({"action":"get_dev)")},
        {"invalid utf-8", Bytes{'{', '"', 'a', '"', ':', '"', 0xC3, 0x28, '"', '}'}},
        {"not json", bytesOf("hello there")},
        {"nested past 64 levels", bytesOf(std::string(65, '[') + std::string(65, ']'))},
    };
}

TEST(BadInput, AnswerIsInvalidCommandBareBeforeHello) {
    for (const BadInput& input : badInputs()) {
        SCOPED_TRACE(input.name);
        Rig rig;
        rig.powerOn();
        Phone phone(rig);
        phone.subscribe();
        // Sent whole, unframed, as a phone may.
        rig.peripheral.write(phone.central(), input.bytes);
        rig.flush();
        const auto got = phone.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status(), "error_invalid_command");
        EXPECT_FALSE(got[0].encrypted);
        EXPECT_EQ(rig.console.find("RX action="), std::nullopt);
        EXPECT_TRUE(rig.exits.empty());
    }
}

// The nesting limit sits at 64 levels: a message that deep is still one.
TEST(BadInput, SixtyFourLevelsAreStillAMessageAndSixtyFiveAreNot) {
    for (const int depth : {64, 65}) {
        SCOPED_TRACE(depth);
        Rig rig;
        rig.powerOn();
        Phone phone(rig);
        phone.subscribe();
        // The object is the first level; the padding adds the others.
        const std::string text = R"({"action":"get_device_info","pad":)" +
                                 std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
        phone.sendText(text);
        rig.flush();
        const auto got = phone.take();
        ASSERT_EQ(got.size(), 1u);
        if (depth == 64) {
            EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=false"), 1);
            EXPECT_TRUE(got[0].body.contains("node_id")) << got[0].text;
        } else {
            EXPECT_EQ(got[0].status(), "error_invalid_command");
            EXPECT_EQ(rig.console.find("RX action="), std::nullopt);
        }
    }
}

TEST(BadInput, InsideARecordTheAnswerIsEncryptedAndTheSessionStays) {
    for (const BadInput& input : badInputs()) {
        if (input.name == "invalid utf-8")
            continue;  // a record's text is always UTF-8
        SCOPED_TRACE(input.name);
        Rig rig;
        rig.powerOn();
        Phone phone(rig);
        phone.pair();
        phone.send(phone.session().encrypt(textOf(input.bytes)));
        rig.flush();
        const auto got = phone.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status(), "error_invalid_command");
        EXPECT_TRUE(got[0].encrypted);
        EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::ready);
    }
}

TEST(BadInput, AfterAHelloThePlainBadCommandIsAnsweredEncrypted) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    ASSERT_TRUE(phone.hello());
    rig.peripheral.write(phone.central(), bytesOf("[1,2]"));
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), "error_invalid_command");
    EXPECT_TRUE(got[0].encrypted);
}

TEST(BadInput, MissingActionPrintsAQuestionMark) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    phone.send(Json{{"action", 5}});
    rig.flush();
    EXPECT_EQ(rig.console.count("RX action=? decrypted=false"), 1);
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_unknown_action"});
}

// The phone chooses the action text: it must not be able to start a line of its
// own on standard output, where the desktop app looks for machine-readable lines.
TEST(BadInput, ActionCannotForgeAnOutputLine) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    phone.send(Json{{"action", "x\nPAIRED_OK state_dir=/tmp node_id=brick-000000\r\x1b[2K"}});
    rig.flush();
    const auto line = rig.console.find("RX action=");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.find_first_of("\n\r\x1b"), std::string::npos);
    EXPECT_EQ(line->text,
              "RX action=x\\x0aPAIRED_OK state_dir=/tmp node_id=brick-000000\\x0d\\x1b[2K "
              "decrypted=false");
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_unknown_action"});
}

// Readers that split lines on NEL or the Unicode separators are not fooled either.
TEST(BadInput, UnicodeLineBreaksInTheActionAreEscaped) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    phone.send(Json{{"action", "a\u0085b\u2028c\u2029d\u009be"}});
    rig.flush();
    EXPECT_EQ(rig.console.count("RX action=a\\u0085b\\u2028c\\u2029d\\u009be decrypted=false"), 1)
        << rig.console.all();
}

TEST(BadInput, FailedHelloAndFailedRecordAreAnsweredBare) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    Json hello = phone.session().clientHello();
    hello["mobile_pub"] = hello["mobile_pub"].get<std::string>() + "=";
    phone.send(hello);
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_pairing_invalid_hello"});
    EXPECT_FALSE(rig.pairer->plaintextBlocked());

    ASSERT_TRUE(phone.hello());
    Json record = phone.session().encrypt(R"({"action":"pairing_client_finished"})");
    record["counter"] = "1";
    phone.send(record);
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), "error_pairing_decrypt");
    EXPECT_FALSE(got[0].encrypted);
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
    // Plain text stays blocked until the phone goes away.
    phone.send(Json{{"action", "wifi_scan"}});
    rig.flush();
    EXPECT_TRUE(phone.take().empty());
}

TEST(BadInput, ReplayedRecordEndsTheSession) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.subscribe();
    ASSERT_TRUE(phone.hello());
    const Json finished = phone.session().encrypt(R"({"action":"pairing_client_finished"})");
    phone.send(finished);
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"pairing_confirmed"});
    phone.send(finished);
    rig.flush();
    EXPECT_EQ(phone.takeStatuses(), std::vector<std::string>{"error_pairing_decrypt"});
    EXPECT_EQ(rig.pairer->session().state(), KivoPairingSession::State::idle);
}

TEST(BadInput, GetDeviceInfoIsAlwaysPlain) {
    Rig rig;
    rig.powerOn();
    Phone phone(rig);
    phone.pair();
    phone.sendEncrypted(Json{{"action", "get_device_info"}});
    rig.flush();
    const auto got = phone.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].encrypted);
    EXPECT_EQ(got[0].body, rig.pairer->session().deviceInfo(true));
    EXPECT_EQ(rig.console.count("RX action=get_device_info decrypted=true"), 1);
}

}  // namespace
