// Known-answer tests: the session reproduces the published handshake and records
// bit for bit from fixed device key and nonce.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "core/chunk_framing.h"
#include "core/crypto_helpers.h"
#include "core_test_support.h"

namespace {

using coretest::unhex;

// Parsed once, on first use, and kept for the whole run, so the references that v() and record()
// hand out stay valid. Being a function-local static, it is also ready for the suite instantiation
// below, which asks for its size during static initialization.
const Json& vectors() {
    static const Json v = protocolVectors();
    return v;
}

class HandshakeVector : public ::testing::TestWithParam<std::size_t> {
  protected:
    const Json& v() const { return vectors().at("handshake_vectors").at(GetParam()); }

    // The scalar is a parameter so that a test can change the key alone; nonce, identity and token
    // still come from the same vector.
    KivoPairingSession makeSession(const Bytes& scalar) const {
        const Json& id = v().at("device_identity");
        return KivoPairingSession(
            id.at("node_id"), id.at("device_id"), id.at("mac"),
            v().at("device_firmware_version_configured"), v().at("sdk_token"),
            coretest::fixedEntropy(
                scalar, KivoBase64URL::decode(v().at("device_nonce_b64url").get<std::string>())));
    }
    KivoPairingSession makeSession() const {
        return makeSession(unhex(v().at("device_private_scalar_hex")));
    }
    // An unknown name throws, which fails the test with that name instead of handing back an empty
    // record.
    const Json& record(const std::string& name) const {
        for (const Json& r : v().at("records")) {
            if (r.at("name") == name)
                return r;
        }
        throw std::runtime_error("no record " + name);
    }
};

TEST_P(HandshakeVector, HelloReproducesEveryIntermediateValue) {
    KivoPairingSession session = makeSession();
    const Json hello = session.handleHello(v().at("client_hello"));

    EXPECT_EQ(hello, v().at("server_hello"));
    // Value equality is not enough for a byte-exact protocol: 1 and 1.0 compare equal as JSON but
    // dump differently.
    EXPECT_EQ(hello.dump(), v().at("server_hello_json").get<std::string>());

    const KivoHandshakeTrace& t = session.lastHandshakeForTesting();
    // The checks follow the derivation from transcript to keys, and EXPECT lets them all report,
    // so the first mismatch points at the step that went wrong.
    EXPECT_EQ(t.transcript, v().at("transcript_text").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.transcriptHash),
              v().at("transcript_hash_hex").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.ecdhSecret.bytes()),
              v().at("ecdh_secret_hex").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.salt), v().at("salt_hex").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.master.bytes()),
              v().at("master_key_hex").get<std::string>());
    // The vectors name keys from the phone's side: what the mobile transmits with is what this
    // session receives with, so tx and rx swap here.
    EXPECT_EQ(KivoCryptoHelpers::hex(t.rxKey.bytes()),
              v().at("mobile_tx_key_hex").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.txKey.bytes()),
              v().at("mobile_rx_key_hex").get<std::string>());
    EXPECT_EQ(KivoCryptoHelpers::hex(t.sessionId), v().at("session_id_hex").get<std::string>());
    EXPECT_EQ(KivoBase64URL::encode(t.devicePub), v().at("device_pub_b64url").get<std::string>());

    EXPECT_EQ(session.sessionIdB64(), v().at("session_id_b64url").get<std::string>());
    EXPECT_EQ(session.state(), KivoPairingSession::State::waitClientFinished);
    EXPECT_EQ(session.firmwareVersion(),
              v().at("device_identity").at("firmware_version").get<std::string>());
}

// The calls follow the protocol: the hello derives the keys, the phone's finished record is
// decrypted and accepted, and then the session is ready and seals its statuses.
TEST_P(HandshakeVector, RecordsInBothDirections) {
    KivoPairingSession session = makeSession();
    session.handleHello(v().at("client_hello"));

    const Json& finished = record("phone_client_finished");
    // Compares two forms of the same vector entry, so an inconsistent fixture shows up here rather
    // than as a decryption failure.
    EXPECT_EQ(finished.at("envelope").dump(), finished.at("envelope_json").get<std::string>());
    const std::string text = session.decrypt(finished.at("envelope"));
    EXPECT_EQ(text, finished.at("plaintext").get<std::string>());
    ASSERT_TRUE(session.handleClientFinished(Json::parse(text)));
    EXPECT_EQ(session.state(), KivoPairingSession::State::ready);

    // One session seals both statuses in this order. Nonce and additional data depend on the
    // record's counter, so a status sealed at another position would not match its listed bytes.
    for (const char* status : {"pairing_confirmed", "wifi_connecting"}) {
        const Json& r = record(std::string("device_status_") + status);
        const std::optional<Json> envelope = session.encryptStatus(status);
        ASSERT_TRUE(envelope.has_value()) << status;
        EXPECT_EQ(*envelope, r.at("envelope")) << status;
        EXPECT_EQ(envelope->dump(), r.at("envelope_json").get<std::string>()) << status;
        EXPECT_EQ(envelope->at("ciphertext"), r.at("ciphertext_b64url")) << status;
        EXPECT_EQ(envelope->at("tag"), r.at("tag_b64url")) << status;
    }
}

// The listed nonce and additional data are what the phone's records were sealed
// with: sealing each plaintext again under them gives the listed bytes.
TEST_P(HandshakeVector, RecordNonceAndAdditionalDataLayout) {
    for (const Json& r : v().at("records")) {
        // Direction 0 is phone to device: label "m2d" and the mobile_tx key. Otherwise it is
        // device to phone: "d2m" and the mobile_rx key.
        const int direction = r.at("direction");
        const std::uint64_t counter = r.at("counter");
        const std::string& sessionId = v().at("session_id_b64url").get_ref<const std::string&>();
        EXPECT_EQ(KivoCryptoHelpers::hex(coretest::TestPhone::nonce(direction, counter)),
                  r.at("nonce_hex").get<std::string>());
        EXPECT_EQ(coretest::TestPhone::aad(sessionId, direction == 0 ? "m2d" : "d2m", counter),
                  r.at("aad_text").get<std::string>());
        const Bytes key = unhex(v().at(direction == 0 ? "mobile_tx_key_hex" : "mobile_rx_key_hex"));
        const std::string& plaintext = r.at("plaintext").get_ref<const std::string&>();
        // GCM keeps the length, so the ciphertext buffer is exactly as long as the plaintext; the
        // tag comes back separately.
        Bytes ciphertext(plaintext.size());
        // Sealing uses the listed nonce and additional data, not the computed ones, so a wrong
        // layout in TestPhone fails only the two checks above.
        const Bytes tag = KivoPairingCrypto::aesGcmSeal(key, unhex(r.at("nonce_hex")),
                                                        r.at("aad_text").get<std::string>(),
                                                        plaintext, ciphertext.data());
        EXPECT_EQ(KivoBase64URL::encode(ciphertext), r.at("ciphertext_b64url").get<std::string>());
        EXPECT_EQ(KivoBase64URL::encode(tag), r.at("tag_b64url").get<std::string>());
    }
}

// Handed the twin scalar n - d, whose public Y is the larger one, the session
// still announces the compact-representable key and derives the same values.
TEST_P(HandshakeVector, NonCompactScalarIsReplacedByItsTwin) {
    // Negating the scalar modulo the order negates the public point: X stays and Y becomes p - Y.
    // With a toy p of 23, Y = 8 turns into 15. ECDH yields only the X coordinate, so both scalars
    // give the same secret.
    const Bytes d = unhex(v().at("device_private_scalar_hex"));
    // Must start as null: BN_hex2bn then allocates the number itself.
    BIGNUM* order = nullptr;
    ASSERT_TRUE(
        BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
    BIGNUM* scalar = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    // BN_sub may write into one of its operands, so scalar changes from d to n - d in place.
    ASSERT_TRUE(BN_sub(scalar, order, scalar));
    Bytes twin(32);
    // Pads on the left to the full 32 bytes. A plain conversion drops leading zeros, so a 31-byte
    // value would come out short and shifted.
    ASSERT_EQ(BN_bn2binpad(scalar, twin.data(), 32), 32);
    BN_free(order);
    // Unlike the public order, this number is a private key, so it is wiped as it is freed.
    BN_clear_free(scalar);

    KivoPairingSession session = makeSession(twin);
    const Json hello = session.handleHello(v().at("client_hello"));
    EXPECT_EQ(hello, v().at("server_hello"));
    EXPECT_EQ(KivoCryptoHelpers::hex(session.lastHandshakeForTesting().ecdhSecret.bytes()),
              v().at("ecdh_secret_hex").get<std::string>());
}

// The upper bound is exclusive: three vectors would give the parameters 0, 1 and 2, each a valid
// index for v().
INSTANTIATE_TEST_SUITE_P(Vectors, HandshakeVector,
                         ::testing::Range<std::size_t>(0,
                                                       vectors().at("handshake_vectors").size()));

TEST(ChunkingVectors, EncodeChunks) {
    for (const Json& c : vectors().at("chunking_vectors")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        EXPECT_EQ(KivoBLEFraming::payloadSize(c.at("mtu")), c.at("payload_size"));
        const std::vector<Bytes> chunks =
            KivoBLEFraming::encodeChunks(unhex(c.at("message_hex")), c.at("mtu"));
        std::vector<std::string> hexes;
        for (const Bytes& chunk : chunks) hexes.push_back(KivoCryptoHelpers::hex(chunk));
        // Comparing whole lists checks number, order and content of the chunks together, and hex
        // keeps a failure readable.
        EXPECT_EQ(hexes, c.at("chunks_hex").get<std::vector<std::string>>());
    }
}

TEST(ReassemblyVectors, Feed) {
    for (const Json& c : vectors().at("reassembly_vectors")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        // A fresh assembler for each vector keeps a partial message from leaking into the next
        // one, while the feeds within a vector share its state.
        KivoBLEChunkAssembler assembler(c.at("max_bytes"));
        const Json& feeds = c.at("feeds_hex");
        const Json& outputs = c.at("outputs_hex");
        // Must stop here on a mismatch, since the loop uses one index for both arrays.
        ASSERT_EQ(feeds.size(), outputs.size());
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const std::optional<Bytes> out = assembler.feed(unhex(feeds[i]));
            // A null output means that no message is complete yet, which differs from an empty
            // message. Outputs of null and "0a0b" expect nothing from the first feed and two bytes
            // from the second.
            if (outputs[i].is_null()) {
                EXPECT_FALSE(out.has_value()) << "feed " << i;
            } else {
                ASSERT_TRUE(out.has_value()) << "feed " << i;
                EXPECT_EQ(KivoCryptoHelpers::hex(*out), outputs[i].get<std::string>());
            }
        }
    }
}

}  // namespace
