/*
 * Runs KivoPairingSession against TestPhone through the whole pairing: hello, client finished,
 * provisioning, records and status messages. A hello moves the session from idle to
 * waitClientFinished and creates the keys, the client finished as first record makes it ready, and
 * markProvisioning() takes it on from there. Most refusals end in idle with keys, id and counters
 * cleared, which expectIdle() checks; a hello with wrong version, auth or policy is the exception
 * and leaves a running session as it was. Records must be opened in the order in which they were
 * sealed, because both ends count them.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <functional>
#include <set>

#include "core/pairing_error.h"
#include "core_test_support.h"

namespace {

using State = KivoPairingSession::State;
using coretest::TestPhone;
using coretest::unhex;

// Shared by makeSession() and the tests that search messages for it.
const std::string kToken = "kbst_fe0d365f7c344cad48b5e79c3fc2171a18a1ac47";

// Without an entropy source the session draws its own key and nonce, so two hellos differ. Tests
// that need a known result pass coretest::fixedEntropy().
KivoPairingSession makeSession(std::string firmware = "0.1.0", std::string token = kToken,
                               KivoPairingSession::EntropySource entropy = {}) {
    return KivoPairingSession("brick-f0a0cf", "ostra-link:ae:1f:c2:f0:a0:cf", "ae:1f:c2:f0:a0:cf",
                              std::move(firmware), std::move(token), std::move(entropy));
}

// Runs f and returns the status of the KivoPairingError it throws; any other
// exception, or none, fails the test.
std::string statusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KivoPairingError& error) {
        // Checked for each caller of this helper: what() and status() carry the same text.
        EXPECT_STREQ(error.what(), error.status().c_str());
        return error.status();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        // Matches no status, so the comparison in the caller fails too and shows where the
        // exception came from.
        return "other exception";
    } catch (...) {
        ADD_FAILURE() << "unexpected non-standard exception";
        return "other exception";
    }
    return "no exception";
}

// Looks at the state, the keys, the id and both counters, since a reset that forgot one of them
// would let parts of the old session reach the next one.
void expectIdle(const KivoPairingSession& s) {
    EXPECT_EQ(s.state(), State::idle);
    EXPECT_FALSE(s.hasKeys());
    EXPECT_TRUE(s.sessionIdB64().empty());
    EXPECT_EQ(s.rxCounter(), 0u);
    EXPECT_EQ(s.txCounter(), 0u);
}

// A session that has seen a hello and its client finished.
struct Confirmed {
    KivoPairingSession session = makeSession();
    TestPhone phone;
    // Throws instead of recording a failure, so no test body starts with a half-built session.
    // Afterwards the state is ready, rxCounter is 1 from the client finished and txCounter is 0;
    // the counter checks in later tests start from these numbers.
    Confirmed() {
        phone.accept(session.handleHello(phone.hello()));
        const std::string text =
            session.decrypt(phone.send(R"({"action":"pairing_client_finished"})"));
        if (!session.handleClientFinished(Json::parse(text)))
            throw std::runtime_error("finished");
    }
};

// ---- Construction, device information ----

TEST(Session, StartsIdle) {
    const KivoPairingSession s = makeSession();
    expectIdle(s);
    EXPECT_FALSE(s.isConfirmed());
    EXPECT_EQ(s.nodeId(), "brick-f0a0cf");
    EXPECT_EQ(s.deviceId(), "ostra-link:ae:1f:c2:f0:a0:cf");
    EXPECT_EQ(s.mac(), "ae:1f:c2:f0:a0:cf");
    EXPECT_EQ(s.sdkToken(), kToken);
}

TEST(Session, DeviceInfo) {
    const KivoPairingSession s = makeSession();
    // Compared as a whole, so an additional key fails the test just like a missing one. There is
    // no key for the SDK token: this message is built without a handshake and is not encrypted.
    const Json expected = {
        {"type", "device_info"},
        {"node_id", "brick-f0a0cf"},
        {"version", "0.1.0"},
        {"device_id", "ostra-link:ae:1f:c2:f0:a0:cf"},
        {"mac", "ae:1f:c2:f0:a0:cf"},
        {"model", "ostra_link"},
        {"model_id", "kivo-nimbo"},
        {"display_name", "KIVO NIMBO"},
        {"pairing_protocol", 5},
        {"pairing_auth", "none"},
        {"pairing_auth_epoch", 0},
        {"pairing_policy", "confirm_app"},
        {"build_sha", ""},
        {"network_ready", true},
    };
    EXPECT_EQ(s.deviceInfo(), expected);
    Json offline = expected;
    offline["network_ready"] = false;
    EXPECT_EQ(s.deviceInfo(false), offline);
    // JSON numbers 5 and 5.0 compare as equal, so the comparison above would not notice a
    // floating-point version.
    EXPECT_TRUE(s.deviceInfo().at("pairing_protocol").is_number_integer());
}

TEST(Session, EmptyFirmwareVersionIsUnknownEverywhere) {
    KivoPairingSession s = makeSession("");
    // The same fallback must show up here and in the server hello below, or the phone would see
    // two different versions of one device.
    EXPECT_EQ(s.deviceInfo().at("version"), "unknown");
    TestPhone phone;
    const Json hello = s.handleHello(phone.hello());
    EXPECT_EQ(hello.at("firmware_version"), "unknown");
}

TEST(Session, ServerHelloShape) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    const Json hello = s.handleHello(phone.hello());
    // Fixes the number of keys, so a field added to the hello has to be added here on purpose.
    EXPECT_EQ(hello.size(), 14u);
    EXPECT_EQ(hello.at("type"), "pairing_ready");
    EXPECT_TRUE(hello.at("version").is_number_integer());
    EXPECT_EQ(hello.at("version"), 5);
    EXPECT_EQ(hello.at("pairing_auth_epoch"), 0);
    // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters without padding.
    EXPECT_EQ(hello.at("session_id").get<std::string>().size(), 22u);
    EXPECT_EQ(hello.at("session_id"), s.sessionIdB64());
    const Bytes pub = KivoBase64URL::decode(hello.at("device_pub").get<std::string>());
    ASSERT_EQ(pub.size(), 65u);
    // 0x04 marks an uncompressed point: X in bytes 1 to 32, Y in bytes 33 to 64.
    EXPECT_EQ(pub[0], 0x04);
    EXPECT_EQ(KivoBase64URL::decode(hello.at("device_nonce").get<std::string>()).size(), 16u);
    EXPECT_EQ(KivoBase64URL::decode(hello.at("transcript_hash").get<std::string>()).size(), 32u);
    // Fresh keys keep no intermediate values.
    EXPECT_TRUE(s.lastHandshakeForTesting().master.empty());
    EXPECT_TRUE(s.lastHandshakeForTesting().transcript.empty());
}

// ---- Hello checks ----

Json validHello() {
    // The phone and its private key are gone when this returns, so the hello suits tests that go
    // no further than the server's answer.
    return TestPhone().hello();
}

struct HelloCase {
    // Becomes part of the test name, so it is limited to letters, digits and underscores.
    const char* name;
    // Changes a hello that is otherwise valid, so the refusal can be traced to this one change.
    std::function<void(Json&)> mutate;
};

// Version, auth and policy are checked before anything is touched.
class HelloParameterRefused : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloParameterRefused, LeavesARunningSessionAlone) {
    Confirmed c;
    const std::string sessionId = c.session.sessionIdB64();
    Json hello = validHello();
    GetParam().mutate(hello);
    EXPECT_EQ(statusOf([&] { c.session.handleHello(hello); }), "error_pairing_invalid_hello");
    EXPECT_EQ(c.session.state(), State::ready);
    EXPECT_EQ(c.session.sessionIdB64(), sessionId);
    // Still 1 from the client finished in Confirmed: the refused hello has not reset the counter.
    EXPECT_EQ(c.session.rxCounter(), 1u);
    // That the old phone can open this record proves that the sending key, the session id and the
    // counter are unchanged.
    EXPECT_EQ(c.phone.receive(*c.session.encryptStatus("wifi_connecting")),
              R"({"status":"wifi_connecting","type":"status"})");
}

// 4.99 and 6.0 lie just outside the accepted range, from 5 up to but not including 6, and the
// negative rows show that the sign counts. A version of true or "5" is refused for its type, not
// converted. The policy with a trailing space shows that texts are compared exactly, without
// trimming.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloParameterRefused,
    ::testing::Values(HelloCase{"version_true", [](Json& h) { h["version"] = true; }},
                      HelloCase{"version_string", [](Json& h) { h["version"] = "5"; }},
                      HelloCase{"version_6", [](Json& h) { h["version"] = 6; }},
                      HelloCase{"version_4", [](Json& h) { h["version"] = 4; }},
                      HelloCase{"version_4_99", [](Json& h) { h["version"] = 4.99; }},
                      HelloCase{"version_6_0", [](Json& h) { h["version"] = 6.0; }},
                      HelloCase{"version_minus_5", [](Json& h) { h["version"] = -5; }},
                      HelloCase{"version_minus_5_5", [](Json& h) { h["version"] = -5.5; }},
                      HelloCase{"version_null", [](Json& h) { h["version"] = nullptr; }},
                      HelloCase{"version_array", [](Json& h) { h["version"] = Json::array({5}); }},
                      HelloCase{"version_missing", [](Json& h) { h.erase("version"); }},
                      HelloCase{"auth_missing", [](Json& h) { h.erase("pairing_auth"); }},
                      HelloCase{"auth_other", [](Json& h) { h["pairing_auth"] = "pin"; }},
                      HelloCase{"auth_case", [](Json& h) { h["pairing_auth"] = "None"; }},
                      HelloCase{"auth_number", [](Json& h) { h["pairing_auth"] = 0; }},
                      HelloCase{"policy_missing", [](Json& h) { h.erase("pairing_policy"); }},
                      HelloCase{"policy_other",
                                [](Json& h) { h["pairing_policy"] = "confirm_app "; }},
                      HelloCase{"policy_bool", [](Json& h) { h["pairing_policy"] = true; }},
                      HelloCase{"not_an_object", [](Json& h) { h = Json::array({h}); }},
                      HelloCase{"a_string", [](Json& h) { h = "pairing_client_hello"; }},
                      HelloCase{"null", [](Json& h) { h = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hello, VersionsWithIntegerPartFivePass) {
    // The fraction is cut off, not rounded: 5.999 passes as 5, while rounding would make it 6 and
    // refuse it.
    for (const Json& version : {Json(5), Json(5u), Json(5.0), Json(5.5), Json(5.999)}) {
        KivoPairingSession s = makeSession();
        Json hello = validHello();
        hello["version"] = version;
        EXPECT_NO_THROW(s.handleHello(hello)) << version.dump();
        EXPECT_EQ(s.state(), State::waitClientFinished);
    }
    // As the phone sends it on the wire.
    KivoPairingSession s = makeSession();
    Json hello = validHello();
    // The text is cut around "version":5, which is 11 characters long, and 5.0 is put in. This way
    // the number passes through the JSON parser, as a real message does.
    const std::string wire = hello.dump();
    EXPECT_NO_THROW(
        s.handleHello(Json::parse(wire.substr(0, wire.find("\"version\":5")) + "\"version\":5.0" +
                                  wire.substr(wire.find("\"version\":5") + 11))));
}

// Gives the key of a new phone at each call. It is a valid point, so the cases below start from a
// good key and spoil one property.
Bytes phonePub() {
    return KivoBase64URL::decode(validHello().at("mobile_pub").get<std::string>());
}

// Anything wrong in the key or nonce fails after the reset: the session is idle.
class HelloFieldRefused : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloFieldRefused, LeavesTheSessionIdle) {
    Confirmed c;
    Json hello = validHello();
    GetParam().mutate(hello);
    EXPECT_EQ(statusOf([&] { c.session.handleHello(hello); }), "error_pairing_invalid_hello");
    expectIdle(c.session);
    // Without keys the result is an empty optional, not an exception. The caller therefore has to
    // check it before sending.
    EXPECT_FALSE(c.session.encryptStatus("wifi_connecting").has_value());
}

// The oversized key has 4100 characters, a multiple of four, so its shape is valid base64url and
// the length limit has to refuse it. For the nonce, 15 and 17 bytes lie on either side of the
// required 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloFieldRefused,
    ::testing::Values(
        HelloCase{"pub_missing", [](Json& h) { h.erase("mobile_pub"); }},
        HelloCase{"pub_number", [](Json& h) { h["mobile_pub"] = 4; }},
        HelloCase{"pub_empty", [](Json& h) { h["mobile_pub"] = ""; }},
        HelloCase{"pub_padded",
                  [](Json& h) { h["mobile_pub"] = h["mobile_pub"].get<std::string>() + "="; }},
        HelloCase{"pub_standard_alphabet",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      // A random key may encode without '-' or '_', and then there would be
                      // nothing to replace. With these bytes the text starts with 0x04 0xFB 0xFF,
                      // which encodes as "BPv_", so at least one character changes.
                      pub[1] = 0xFB;
                      pub[2] = 0xFF;
                      pub[3] = 0xBF;
                      std::string text = KivoBase64URL::encode(pub);
                      for (char& ch : text) {
                          if (ch == '-')
                              ch = '+';
                          if (ch == '_')
                              ch = '/';
                      }
                      h["mobile_pub"] = text;
                  }},
        HelloCase{"pub_64_bytes",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      pub.pop_back();
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_66_bytes",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      pub.push_back(0);
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_prefix_02",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      // The length still fits an uncompressed point, so the prefix has to be
                      // checked separately.
                      pub[0] = 0x02;
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_compressed",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      // The prefix and X, 33 bytes. The prefix holds the parity of Y: an odd last
                      // byte gives 0x03, an even one 0x02. This is a proper encoding of a valid
                      // point, so the refusal shows that the compressed form itself is not
                      // accepted.
                      Bytes compressed(pub.begin(), pub.begin() + 33);
                      compressed[0] = static_cast<std::uint8_t>(0x02 | (pub[64] & 1));
                      h["mobile_pub"] = KivoBase64URL::encode(compressed);
                  }},
        HelloCase{"pub_off_curve",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      // Moves Y by one. For a given X only Y and p − Y lie on the curve, so length
                      // and prefix stay right while the point is wrong.
                      pub[64] ^= 0x01;
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_zero_point",
                  [](Json& h) {
                      // X = 0 and Y = 0 do not satisfy the curve equation, because its constant
                      // term is not zero.
                      Bytes pub(65, 0);
                      pub[0] = 0x04;
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_x_beyond_field",
                  [](Json& h) {
                      Bytes pub = phonePub();
                      // X becomes 2^256 − 1, which is larger than the field prime. It must be
                      // refused, not reduced to a smaller value.
                      std::fill(pub.begin() + 1, pub.begin() + 33, 0xFF);
                      h["mobile_pub"] = KivoBase64URL::encode(pub);
                  }},
        HelloCase{"pub_oversized", [](Json& h) { h["mobile_pub"] = std::string(4100, 'A'); }},
        HelloCase{"nonce_missing", [](Json& h) { h.erase("mobile_nonce"); }},
        HelloCase{"nonce_bool", [](Json& h) { h["mobile_nonce"] = false; }},
        HelloCase{"nonce_15_bytes",
                  [](Json& h) { h["mobile_nonce"] = KivoBase64URL::encode(Bytes(15, 7)); }},
        HelloCase{"nonce_17_bytes",
                  [](Json& h) { h["mobile_nonce"] = KivoBase64URL::encode(Bytes(17, 7)); }},
        HelloCase{"nonce_padded",
                  [](Json& h) { h["mobile_nonce"] = KivoBase64URL::encode(Bytes(16, 7)) + "=="; }},
        HelloCase{"nonce_space",
                  [](Json& h) { h["mobile_nonce"] = " " + KivoBase64URL::encode(Bytes(16, 7)); }},
        HelloCase{"nonce_oversized", [](Json& h) { h["mobile_nonce"] = std::string(4097, 'A'); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hello, TwoHellosGiveFreshKeysAndResetCounters) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    const Json first = s.handleHello(phone.hello());
    phone.accept(first);
    // Opening the record is enough to move the receive counter; the text is not passed to
    // handleClientFinished() here.
    s.decrypt(phone.send(R"({"action":"pairing_client_finished"})"));
    // Works before the client finished has been handled, since the keys exist from the hello on.
    const Json firstRecord = *s.encryptJSON("same text");
    EXPECT_EQ(s.rxCounter(), 1u);
    EXPECT_EQ(s.txCounter(), 1u);

    // The phone sends the same key and nonce as before, so the differences below come from the
    // device's own fresh values.
    const Json second = s.handleHello(phone.hello());
    EXPECT_EQ(s.state(), State::waitClientFinished);
    EXPECT_EQ(s.rxCounter(), 0u);
    EXPECT_EQ(s.txCounter(), 0u);
    for (const char* key : {"device_pub", "device_nonce", "transcript_hash", "session_id"}) {
        EXPECT_NE(first.at(key), second.at(key)) << key;
    }
    const Json secondRecord = *s.encryptJSON("same text");
    EXPECT_EQ(secondRecord.at("counter"), "0");
    // Same nonce (direction 1, counter 0), so only a new key changes the ciphertext.
    EXPECT_NE(firstRecord.at("ciphertext"), secondRecord.at("ciphertext"));
}

TEST(Hello, FreshDeviceKeysAreCompactRepresentable) {
    BIGNUM* p = nullptr;
    // The field prime of P-256. BN_hex2bn allocates the number because p is null, so it has to be
    // freed at the end.
    ASSERT_TRUE(BN_hex2bn(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
    std::set<std::string> keys;
    for (int i = 0; i < 24; ++i) {
        KivoPairingSession s = makeSession();
        const Json hello = s.handleHello(validHello());
        const Bytes pub = KivoBase64URL::decode(hello.at("device_pub").get<std::string>());
        keys.insert(hello.at("device_pub"));
        // Skips the prefix and the 32 bytes of X.
        BIGNUM* y = BN_bin2bn(pub.data() + 33, 32, nullptr);
        BIGNUM* negY = BN_new();
        ASSERT_TRUE(BN_sub(negY, p, y));
        // Each X belongs to two points, with Y and p − Y. A compact key uses the one with the
        // smaller Y, so X alone is enough to find the point again. Without that choice about half
        // of the keys would fail here, and 24 rounds would all pass with a chance of about 1 in 16
        // million.
        EXPECT_LE(BN_cmp(y, negY), 0) << hello.at("device_pub");
        BN_free(y);
        BN_free(negY);
    }
    BN_free(p);
    // No key came twice, so each session drew its own.
    EXPECT_EQ(keys.size(), 24u);
}

// Lines 15 and 17 carry the canonical encoding: unused bits set by the phone
// change nothing.
TEST(Hello, TranscriptUsesCanonicalReencoding) {
    const Json v = protocolVectors().at("handshake_vectors").at(0);
    // The server hello can only equal the stored one if the device uses the key and nonce from the
    // vector.
    const auto entropy = coretest::fixedEntropy(
        unhex(v.at("device_private_scalar_hex")),
        KivoBase64URL::decode(v.at("device_nonce_b64url").get<std::string>()));
    Json hello = v.at("client_hello");
    std::string pub = hello.at("mobile_pub");
    std::string nonce = hello.at("mobile_nonce");
    // 65 bytes are 520 bits, while 87 characters carry 522, which leaves 2 over. For the nonce 16
    // bytes are 128 bits and 22 characters carry 132, which leaves 4. If the vectors change, these
    // checks show that the replacements below no longer fit.
    ASSERT_EQ(pub.back(), 'o');    // 2 unused bits
    ASSERT_EQ(nonce.back(), 'Q');  // 4 unused bits
    // 'o' is 101000 and 'r' is 101011; 'Q' is 010000 and 'f' is 011111. Just the unused bits are
    // set, so both texts still decode to the same bytes.
    pub.back() = 'r';
    nonce.back() = 'f';
    hello["mobile_pub"] = pub;
    hello["mobile_nonce"] = nonce;
    KivoPairingSession s = makeSession("0.1.0", kToken, entropy);
    // The stored hello was made from the unchanged texts and contains the transcript hash. It
    // matches only if the session encodes the decoded bytes anew instead of copying what the phone
    // sent.
    EXPECT_EQ(s.handleHello(hello), v.at("server_hello"));
    // The transcript is kept here because the session runs on injected entropy; with fresh keys it
    // stays empty, as ServerHelloShape checks.
    EXPECT_EQ(s.lastHandshakeForTesting().transcript, v.at("transcript_text").get<std::string>());
}

struct EntropyCase {
    const char* name;
    KivoPairingSession::EntropySource source;
};

class HelloEntropyRefused : public ::testing::TestWithParam<EntropyCase> {};

// A failure on the device's side is reported with the same status as a bad hello. This includes an
// exception from the source itself, which must not reach the caller as it is.
TEST_P(HelloEntropyRefused, FailsTheHello) {
    KivoPairingSession s = makeSession("0.1.0", kToken, GetParam().source);
    EXPECT_EQ(statusOf([&] { s.handleHello(validHello()); }), "error_pairing_invalid_hello");
    expectIdle(s);
}

// A private scalar must lie between 1 and the group order minus 1, so 32 zero bytes fall below the
// range and 32 bytes of 0xFF above it. The short rows lack a single byte, and the value beside
// them has the right length.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloEntropyRefused,
    ::testing::Values(
        EntropyCase{"zero_scalar", coretest::fixedEntropy(Bytes(32, 0), Bytes(16, 1))},
        EntropyCase{"scalar_above_order", coretest::fixedEntropy(Bytes(32, 0xFF), Bytes(16, 1))},
        EntropyCase{"short_scalar", coretest::fixedEntropy(Bytes(31, 1), Bytes(16, 1))},
        EntropyCase{"short_nonce", coretest::fixedEntropy(Bytes(32, 1), Bytes(15, 1))},
        EntropyCase{"throws",
                    []() -> KivoHandshakeEntropy { throw std::runtime_error("no entropy"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- State machine ----

TEST(StateMachine, ClientFinishedAsFirstRecordConfirms) {
    Confirmed c;
    EXPECT_EQ(c.session.state(), State::ready);
    EXPECT_TRUE(c.session.isConfirmed());
    EXPECT_EQ(c.session.rxCounter(), 1u);
}

TEST(StateMachine, MarkProvisioning) {
    KivoPairingSession idle = makeSession();
    // Refused before the client finished: the call returns false and changes nothing, so the
    // caller can go on waiting.
    EXPECT_FALSE(idle.markProvisioning());
    EXPECT_EQ(idle.state(), State::idle);

    KivoPairingSession waiting = makeSession();
    TestPhone phone;
    waiting.handleHello(phone.hello());
    EXPECT_FALSE(waiting.markProvisioning());
    EXPECT_EQ(waiting.state(), State::waitClientFinished);
    EXPECT_FALSE(waiting.isConfirmed());

    Confirmed c;
    EXPECT_TRUE(c.session.markProvisioning());
    EXPECT_EQ(c.session.state(), State::provisioning);
    EXPECT_TRUE(c.session.isConfirmed());
    // A repeated call succeeds and keeps the state, so a caller need not remember whether it has
    // already made it.
    EXPECT_TRUE(c.session.markProvisioning());
    EXPECT_EQ(c.session.state(), State::provisioning);
    // Records keep flowing while provisioning.
    EXPECT_EQ(c.phone.receive(*c.session.encryptStatus("wifi_connected")),
              R"({"status":"wifi_connected","type":"status"})");
}

TEST(StateMachine, ResetFromEveryStateEndsInIdle) {
    Confirmed c;
    c.session.markProvisioning();
    // The session object itself stays usable, but it can neither seal records nor be marked until
    // another hello has been handled.
    c.session.reset();
    expectIdle(c.session);
    EXPECT_FALSE(c.session.isConfirmed());
    EXPECT_FALSE(c.session.encryptJSON("{}").has_value());
    EXPECT_FALSE(c.session.markProvisioning());
}

TEST(StateMachine, NewHelloWhileProvisioningStartsOver) {
    Confirmed c;
    c.session.markProvisioning();
    const std::string old = c.session.sessionIdB64();
    TestPhone phone;
    // A running session is replaced without an explicit reset. The new phone has to confirm again,
    // even though the old one already had.
    c.session.handleHello(phone.hello());
    EXPECT_EQ(c.session.state(), State::waitClientFinished);
    EXPECT_NE(c.session.sessionIdB64(), old);
}

struct FinishedCase {
    const char* name;
    // Sent as a record and then handed over as parsed JSON, the way a real message travels.
    Json payload;
};

class ClientFinishedRefused : public ::testing::TestWithParam<FinishedCase> {};

TEST_P(ClientFinishedRefused, ResetsTheSession) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    // Opens a genuine first record, so rxCounter is 1 as it would be for a proper client finished.
    // The refusal then depends on the payload alone.
    s.decrypt(phone.send(GetParam().payload.dump()));
    EXPECT_FALSE(s.handleClientFinished(GetParam().payload));
    expectIdle(s);
}

// The payload must be an object whose single key is the action. The row extra_key has the right
// action and still fails, so additional keys are not ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFinishedRefused,
    ::testing::Values(FinishedCase{"extra_key", Json{{"action", "pairing_client_finished"},
                                                     {"session_id", "x"}}},
                      FinishedCase{"other_action", Json{{"action", "get_device_info"}}},
                      FinishedCase{"action_not_string",
                                   Json{{"action", Json::array({"pairing_client_finished"})}}},
                      FinishedCase{"no_action", Json{{"type", "pairing_client_finished"}}},
                      FinishedCase{"empty_object", Json::object()},
                      FinishedCase{"array", Json::array({"pairing_client_finished"})},
                      FinishedCase{"string", Json("pairing_client_finished")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateMachine, ClientFinishedAsSecondRecordResets) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    // decrypt() does not look at the action, so another message can be opened first. It raises
    // rxCounter to 1, and the client finished then comes as the second record, which is too late
    // to confirm.
    s.decrypt(phone.send(R"({"action":"get_device_info"})"));
    const std::string text = s.decrypt(phone.send(R"({"action":"pairing_client_finished"})"));
    EXPECT_FALSE(s.handleClientFinished(Json::parse(text)));
    expectIdle(s);
}

TEST(StateMachine, ClientFinishedWithoutRecordOrTwiceResets) {
    const Json finished = {{"action", "pairing_client_finished"}};
    KivoPairingSession idle = makeSession();
    EXPECT_FALSE(idle.handleClientFinished(finished));
    expectIdle(idle);

    KivoPairingSession waiting = makeSession();
    waiting.handleHello(validHello());
    // The state is the right one, but rxCounter is 0. A payload that did not arrive in a record
    // proves nothing about the phone's keys.
    EXPECT_FALSE(waiting.handleClientFinished(finished));  // no record decrypted yet
    expectIdle(waiting);

    Confirmed c;
    // On a session that is already ready, a second client finished is not ignored but ends the
    // session.
    EXPECT_FALSE(c.session.handleClientFinished(finished));
    expectIdle(c.session);
}

// ---- Records ----

TEST(Records, PhoneRecordsInSequence) {
    Confirmed c;
    EXPECT_EQ(c.session.decrypt(c.phone.send(R"({"action":"get_device_info"})")),
              R"({"action":"get_device_info"})");
    // The client finished and the record above make 2.
    EXPECT_EQ(c.session.rxCounter(), 2u);
    // Contains characters of 3 and 4 bytes; the text must come back byte for byte, without
    // escaping or normalizing.
    const std::string japanese = "{\"name\":\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\"}";
    EXPECT_EQ(c.session.decrypt(c.phone.send(japanese)), japanese);
    EXPECT_EQ(c.session.rxCounter(), 3u);
}

TEST(Records, FirstRecordCounterWithLeadingZeros) {
    for (const char* counter : {"00", "0000000000000000000000000000000"}) {
        KivoPairingSession s = makeSession();
        TestPhone phone;
        phone.accept(s.handleHello(phone.hello()));
        Json record = phone.send(R"({"action":"pairing_client_finished"})");
        // The phone sealed the record with the counter written as "0". It opens only if the
        // session puts the parsed number into the additional data and not the received text. The
        // long row has more digits than a 64-bit number can need, so the number of digits must not
        // decide either.
        record["counter"] = counter;
        EXPECT_NO_THROW(s.decrypt(record)) << counter;
        EXPECT_EQ(s.rxCounter(), 1u);
    }
}

TEST(Records, DeviceCountersRunIndependently) {
    Confirmed c;
    c.session.decrypt(c.phone.send("{}"));
    c.session.decrypt(c.phone.send("{}"));
    // Three records have been received by now, yet the device's first record has counter 0. If
    // both directions shared a counter, the phone would refuse it.
    const Json first = *c.session.encryptJSON(R"({"type":"device_info"})");
    const Json second = *c.session.encryptJSON(R"({"type":"x"})");
    EXPECT_EQ(first.at("counter"), "0");
    EXPECT_EQ(second.at("counter"), "1");
    EXPECT_EQ(first.size(), 5u);
    // The device names its records by "type", the phone by "action". The other four keys are the
    // same in both directions.
    EXPECT_EQ(first.at("type"), "pairing_encrypted");
    EXPECT_FALSE(first.contains("action"));
    EXPECT_EQ(first.at("session_id"), c.session.sessionIdB64());
    EXPECT_EQ(c.phone.receive(first), R"({"type":"device_info"})");
    EXPECT_EQ(c.phone.receive(second), R"({"type":"x"})");
    EXPECT_EQ(c.session.txCounter(), 2u);
}

// Counters of several digits in the additional data, both directions.
TEST(Records, ManyRecordsEachWay) {
    Confirmed c;
    // 120 rounds take the counter from one digit to three, so a fixed width on either side would
    // show up as a wrong tag.
    for (int i = 0; i < 120; ++i) {
        const std::string text = "{\"n\":" + std::to_string(i) + "}";
        ASSERT_EQ(c.session.decrypt(c.phone.send(text)), text);
        const Json record = *c.session.encryptJSON(text);
        ASSERT_EQ(record.at("counter"), std::to_string(i));
        ASSERT_EQ(c.phone.receive(record), text);
    }
    // One more than txCounter, because of the client finished in Confirmed.
    EXPECT_EQ(c.session.rxCounter(), 121u);
    EXPECT_EQ(c.session.txCounter(), 120u);
}

TEST(Records, EncryptEmptyTextGivesEmptyCiphertext) {
    Confirmed c;
    const Json record = *c.session.encryptJSON("");
    // The text is empty but the record still carries a full tag. The other direction is stricter:
    // the row empty_plaintext shows that the session refuses such a record from the phone.
    EXPECT_EQ(record.at("ciphertext"), "");
    EXPECT_EQ(KivoBase64URL::decode(record.at("tag").get<std::string>()).size(), 16u);
}

TEST(Records, IdleSessionCannotEncrypt) {
    KivoPairingSession s = makeSession();
    EXPECT_FALSE(s.encryptJSON("{}").has_value());
    EXPECT_FALSE(s.encryptStatus("pairing_confirmed").has_value());
    // A refused attempt uses up no counter.
    EXPECT_EQ(s.txCounter(), 0u);
}

struct RecordCase {
    // Becomes part of the test name, like the name in HelloCase.
    const char* name;
    // Changes the phone's first record (its client finished) before it is opened.
    std::function<void(Json&, TestPhone&)> mutate;
};

class RecordRefused : public ::testing::TestWithParam<RecordCase> {};

// A single bad record ends the session, whatever is wrong with it. The status is the same for each
// row, so it does not tell the sender which check failed.
TEST_P(RecordRefused, FailsAndResets) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    Json record = phone.send(R"({"action":"pairing_client_finished"})");
    // The phone is passed in too, since some rows need its key to seal a record of their own.
    GetParam().mutate(record, phone);
    EXPECT_EQ(statusOf([&] { s.decrypt(record); }), "error_pairing_decrypt");
    expectIdle(s);
    // The error cannot be reported over the session, because the keys are already gone.
    EXPECT_FALSE(s.encryptStatus("error_pairing_decrypt").has_value());
}

// Works on the decoded bytes, because a changed character of the text might touch only unused bits
// and decode to the same value. The text must hold at least one byte.
std::string flipFirstByte(const std::string& b64) {
    Bytes bytes = KivoBase64URL::decode(b64, 16384);
    bytes[0] ^= 0x80;
    return KivoBase64URL::encode(bytes);
}

// The overflow rows are 2^64 and 2^64 × 1000. Both would wrap to 0 in 64 bits, which is the
// counter expected here, so the parser has to notice the overflow. The signs, the space and the
// Arabic digit show that nothing but the digits 0 to 9 is accepted. The oversized ciphertext has
// 16388 characters, four above the limit and still a multiple of four.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRefused,
    ::testing::Values(
        RecordCase{"not_an_object", [](Json& r, TestPhone&) { r = Json::array({r}); }},
        RecordCase{"session_id_missing", [](Json& r, TestPhone&) { r.erase("session_id"); }},
        RecordCase{"session_id_other",
                   [](Json& r, TestPhone&) { r["session_id"] = "AAAAAAAAAAAAAAAAAAAAAA"; }},
        RecordCase{"session_id_number", [](Json& r, TestPhone&) { r["session_id"] = 0; }},
        RecordCase{"counter_missing", [](Json& r, TestPhone&) { r.erase("counter"); }},
        RecordCase{"counter_one", [](Json& r, TestPhone&) { r["counter"] = "1"; }},
        RecordCase{"counter_number", [](Json& r, TestPhone&) { r["counter"] = 0; }},
        RecordCase{"counter_float", [](Json& r, TestPhone&) { r["counter"] = 0.0; }},
        RecordCase{"counter_plus", [](Json& r, TestPhone&) { r["counter"] = "+0"; }},
        RecordCase{"counter_minus", [](Json& r, TestPhone&) { r["counter"] = "-0"; }},
        RecordCase{"counter_space", [](Json& r, TestPhone&) { r["counter"] = " 0"; }},
        RecordCase{"counter_empty", [](Json& r, TestPhone&) { r["counter"] = ""; }},
        RecordCase{"counter_hex", [](Json& r, TestPhone&) { r["counter"] = "0x0"; }},
        RecordCase{"counter_arabic_digit",
                   [](Json& r, TestPhone&) { r["counter"] = "\xd9\xa0"; }},
        RecordCase{"counter_overflow",
                   [](Json& r, TestPhone&) { r["counter"] = "18446744073709551616"; }},
        RecordCase{"counter_wraps_to_zero",
                   [](Json& r, TestPhone&) { r["counter"] = "18446744073709551616000"; }},
        RecordCase{"ciphertext_missing", [](Json& r, TestPhone&) { r.erase("ciphertext"); }},
        RecordCase{"ciphertext_empty", [](Json& r, TestPhone&) { r["ciphertext"] = ""; }},
        RecordCase{"ciphertext_padded",
                   [](Json& r, TestPhone&) {
                       r["ciphertext"] = r["ciphertext"].get<std::string>() + "=";
                   }},
        RecordCase{"ciphertext_tampered",
                   [](Json& r, TestPhone&) { r["ciphertext"] = flipFirstByte(r["ciphertext"]); }},
        RecordCase{"ciphertext_truncated",
                   [](Json& r, TestPhone&) {
                       // Changes the length but leaves the remaining bytes as they were; the tag
                       // covers the whole ciphertext and no longer fits.
                       Bytes c = KivoBase64URL::decode(r["ciphertext"].get<std::string>());
                       c.pop_back();
                       r["ciphertext"] = KivoBase64URL::encode(c);
                   }},
        RecordCase{"ciphertext_oversized",
                   [](Json& r, TestPhone&) { r["ciphertext"] = std::string(16388, 'A'); }},
        RecordCase{"tag_missing", [](Json& r, TestPhone&) { r.erase("tag"); }},
        RecordCase{"tag_tampered",
                   [](Json& r, TestPhone&) { r["tag"] = flipFirstByte(r["tag"]); }},
        RecordCase{"tag_15_bytes",
                   [](Json& r, TestPhone&) {
                       Bytes t = KivoBase64URL::decode(r["tag"].get<std::string>());
                       // The remaining bytes are correct, so the length of the tag has to be
                       // checked and not just the bytes that are there.
                       t.pop_back();
                       r["tag"] = KivoBase64URL::encode(t);
                   }},
        RecordCase{"tag_17_bytes",
                   [](Json& r, TestPhone&) {
                       Bytes t = KivoBase64URL::decode(r["tag"].get<std::string>());
                       t.push_back(0);
                       r["tag"] = KivoBase64URL::encode(t);
                   }},
        RecordCase{"tag_number", [](Json& r, TestPhone&) { r["tag"] = 16; }},
        RecordCase{"empty_plaintext",
                   [](Json& r, TestPhone& p) { r = TestPhone::seal(p.txKey(), p.sessionId(), 0, ""); }},
        RecordCase{"invalid_utf8",
                   [](Json& r, TestPhone& p) {
                       // Sealed with the phone's real key and counter 0, so the tag is right and
                       // the refusal comes from the text check after opening. The same holds for
                       // the four rows that follow.
                       r = TestPhone::seal(p.txKey(), p.sessionId(), 0, "{\"a\":\"\xff\"}");
                   }},
        RecordCase{"overlong_utf8",
                   [](Json& r, TestPhone& p) {
                       // Two bytes for '/', which fits in one. UTF-8 allows only the shortest
                       // form.
                       r = TestPhone::seal(p.txKey(), p.sessionId(), 0, "\xc0\xaf");
                   }},
        RecordCase{"surrogate_utf8",
                   [](Json& r, TestPhone& p) {
                       // Would be U+D800, a surrogate, which has no place in UTF-8.
                       r = TestPhone::seal(p.txKey(), p.sessionId(), 0, "\xed\xa0\x80");
                   }},
        RecordCase{"truncated_utf8",
                   [](Json& r, TestPhone& p) {
                       // 0xE3 announces three bytes, but the text ends after two.
                       r = TestPhone::seal(p.txKey(), p.sessionId(), 0, "ab\xe3\x81");
                   }},
        RecordCase{"beyond_unicode",
                   [](Json& r, TestPhone& p) {
                       // Would be U+110000, one past the last code point, U+10FFFF.
                       r = TestPhone::seal(p.txKey(), p.sessionId(), 0, "\xf4\x90\x80\x80");
                   }},
        RecordCase{"wrong_direction_aad",
                   [](Json& r, TestPhone& p) {
                       // Sealed with the right key but authenticated as the device's record.
                       const std::string text = "{}";
                       Bytes ct(text.size());
                       const Bytes tag = KivoPairingCrypto::aesGcmSeal(
                           p.txKey(), TestPhone::nonce(0, 0), TestPhone::aad(p.sessionId(), "d2m", 0),
                           text, ct.data());
                       r["ciphertext"] = KivoBase64URL::encode(ct);
                       r["tag"] = KivoBase64URL::encode(tag);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Records, ValidUTF8EdgesAreAccepted) {
    // The neighbours of the refused texts: U+10FFFF, U+D7FF and U+0080 are the last or first valid
    // values at their borders. A zero byte must not end the text early. U+FFFD is a valid
    // character, so finding one in a text does not mean that decoding has failed.
    for (const std::string& text :
         {std::string("\xf4\x8f\xbf\xbf"), std::string("\xed\x9f\xbf"), std::string("\xc2\x80"),
          std::string("a\0b", 3), std::string("\xef\xbf\xbd")}) {
        Confirmed c;
        EXPECT_EQ(c.session.decrypt(c.phone.send(text)), text);
    }
}

TEST(Records, ReplayFailsAndResets) {
    Confirmed c;
    const Json record = c.phone.send(R"({"action":"get_device_info"})");
    EXPECT_NO_THROW(c.session.decrypt(record));
    // The record has counter 1, and the session expects 2 after opening it once. Even an exact
    // repeat costs the session, so the phone has to start again with a hello.
    EXPECT_EQ(statusOf([&] { c.session.decrypt(record); }), "error_pairing_decrypt");
    expectIdle(c.session);
}

TEST(Records, ReflectedDeviceRecordFails) {
    Confirmed c;
    Json reflected = *c.session.encryptJSON(R"({"action":"get_device_info"})");
    // Counter 0 of the other direction, renamed as the phone would route it.
    reflected.erase("type");
    reflected["action"] = "pairing_encrypted";
    // The counter is set to the expected value 1, so that the refusal does not come from there.
    // Key, nonce and additional data still belong to the other direction.
    reflected["counter"] = std::to_string(c.session.rxCounter());
    EXPECT_EQ(statusOf([&] { c.session.decrypt(reflected); }), "error_pairing_decrypt");
    expectIdle(c.session);

    // At the first record, where the counters line up exactly.
    KivoPairingSession s = makeSession();
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    // The device can seal before the client finished has come, so it has a record with counter 0
    // at the moment when it expects counter 0 from the phone. Separate keys per direction keep the
    // two apart.
    Json own = *s.encryptJSON(R"({"action":"pairing_client_finished"})");
    EXPECT_EQ(own.at("counter"), "0");
    EXPECT_EQ(statusOf([&] { s.decrypt(own); }), "error_pairing_decrypt");
    expectIdle(s);
}

TEST(Records, RecordOfAnEarlierHelloFails) {
    KivoPairingSession s = makeSession();
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    const Json old = phone.send(R"({"action":"pairing_client_finished"})");
    // Expects counter 0 again, just what the old record has, so the counter alone would let it
    // through. The new hello has brought another session id and other keys.
    s.handleHello(phone.hello());
    EXPECT_EQ(statusOf([&] { s.decrypt(old); }), "error_pairing_decrypt");
    expectIdle(s);
}

TEST(Records, DecryptOnIdleSessionFails) {
    KivoPairingSession s = makeSession();
    EXPECT_EQ(statusOf([&] {
                  // The counter is the one an idle session would expect and the fields are well
                  // formed. With no keys there is nothing to open the record with, and this must
                  // end in the usual status.
                  s.decrypt(Json{{"action", "pairing_encrypted"},
                                 {"session_id", ""},
                                 {"counter", "0"},
                                 {"ciphertext", "AA"},
                                 {"tag", "AAAAAAAAAAAAAAAAAAAAAA"}});
              }),
              "error_pairing_decrypt");
    expectIdle(s);
}

// ---- Status messages ----

TEST(Status, SdkTokenOnlyInPairingConfirmed) {
    Confirmed c;
    const Json confirmed = *c.session.encryptStatus("pairing_confirmed");
    // The envelope is what can be seen on the way, so the token must not appear in it. The phone
    // finds it after opening the record.
    EXPECT_EQ(confirmed.dump().find(kToken), std::string::npos);
    EXPECT_EQ(Json::parse(c.phone.receive(confirmed)),
              (Json{{"type", "status"}, {"status", "pairing_confirmed"}, {"sdk_token", kToken}}));
    // The last text differs from pairing_confirmed by a trailing space and gets no token, so the
    // status is compared exactly. The records are opened as they are made, because the phone
    // expects the counters in order.
    for (const char* status : {"wifi_connecting", "wifi_connected", "auth_ok",
                               "error_pairing_decrypt", "pairing_confirmed "}) {
        const std::string text = c.phone.receive(*c.session.encryptStatus(status));
        EXPECT_EQ(text, (Json{{"type", "status"}, {"status", status}}).dump()) << status;
        EXPECT_EQ(text.find(kToken), std::string::npos);
    }
}

TEST(Status, NoTokenKeyWithoutAToken) {
    KivoPairingSession s = makeSession("0.1.0", "");
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    // The client finished has not been sent here: encryptStatus() needs the keys but does not
    // check that the phone has confirmed.
    EXPECT_EQ(phone.receive(*s.encryptStatus("pairing_confirmed")),
              R"({"status":"pairing_confirmed","type":"status"})");
}

TEST(Status, TextIsCompactSortedJSONEvenWithSpecialCharacters) {
    // Holds a quote, a backslash, a slash, a line break, a control character and a two-byte
    // letter, so a message put together by joining strings would come out as broken JSON.
    const std::string token = "kbst_\"quote\\slash/\n\x01\xc3\xa9";
    KivoPairingSession s = makeSession("0.1.0", token);
    TestPhone phone;
    phone.accept(s.handleHello(phone.hello()));
    const std::string text = phone.receive(*s.encryptStatus("pairing_confirmed"));
    const Json expected = {
        {"type", "status"}, {"status", "pairing_confirmed"}, {"sdk_token", token}};
    // Compares the text and not the parsed value, so the order of the keys, the missing spaces and
    // the way of escaping all count.
    EXPECT_EQ(text, expected.dump());
}

}  // namespace
