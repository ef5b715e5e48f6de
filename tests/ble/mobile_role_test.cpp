// The phone's side used by the pairer tests must itself be right: it is checked
// here against the protocol's known answers, independently of helper/core.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mobile/mobile_chunks.h"
#include "mobile/mobile_session.h"

namespace {

using KivoMobile::Bytes;
using nlohmann::json;

Bytes unhex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

const json& vectors() {
    static const json parsed = [] {
        std::ifstream in(KIVO_PAIRING_VECTORS);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }();
    return parsed;
}

class HandshakeVector : public ::testing::TestWithParam<int> {
  protected:
    const json& vector() const { return vectors()["handshake_vectors"][GetParam()]; }
};

TEST_P(HandshakeVector, ClientHelloAndKeyScheduleMatch) {
    const json& v = vector();
    KivoMobile::MobileSession phone(unhex(v["mobile_private_scalar_hex"]),
                                    KivoMobile::fromBase64url(v["mobile_nonce_b64url"]));
    EXPECT_EQ(KivoMobile::base64url(phone.publicKey()), v["mobile_pub_b64url"]);
    EXPECT_EQ(phone.clientHello().dump(), v["client_hello_json"].get<std::string>());

    phone.acceptServerHello(json::parse(v["server_hello_json"].get<std::string>()));
    const auto& got = phone.values();
    EXPECT_EQ(got.transcript, v["transcript_text"]);
    EXPECT_EQ(hex(got.transcriptHash), v["transcript_hash_hex"]);
    EXPECT_EQ(hex(got.ecdhSecret), v["ecdh_secret_hex"]);
    EXPECT_EQ(hex(got.salt), v["salt_hex"]);
    EXPECT_EQ(hex(got.master), v["master_key_hex"]);
    EXPECT_EQ(hex(got.sendKey), v["mobile_tx_key_hex"]);
    EXPECT_EQ(hex(got.receiveKey), v["mobile_rx_key_hex"]);
    EXPECT_EQ(got.sessionIdText, v["session_id_b64url"]);
}

TEST_P(HandshakeVector, RecordsInBothDirectionsMatch) {
    const json& v = vector();
    KivoMobile::MobileSession phone(unhex(v["mobile_private_scalar_hex"]),
                                    KivoMobile::fromBase64url(v["mobile_nonce_b64url"]));
    phone.acceptServerHello(json::parse(v["server_hello_json"].get<std::string>()));
    for (const json& record : v["records"]) {
        SCOPED_TRACE(record["name"].get<std::string>());
        const int direction = record["direction"];
        const std::uint64_t counter = record["counter"];
        EXPECT_EQ(hex(KivoMobile::recordNonce(direction, counter)), record["nonce_hex"]);
        EXPECT_EQ(
            KivoMobile::recordAdditionalData(phone.values().sessionIdText, direction, counter),
            record["aad_text"]);
        if (record["sender"] == "phone") {
            EXPECT_EQ(phone.seal(record["plaintext"]).dump(),
                      record["envelope_json"].get<std::string>());
        } else {
            EXPECT_EQ(phone.open(record["envelope"]), record["plaintext"]);
        }
    }
}

TEST_P(HandshakeVector, TamperedServerHelloIsRefused) {
    const json& v = vector();
    for (const char* key : {"node_id", "firmware_version", "transcript_hash", "session_id"}) {
        SCOPED_TRACE(key);
        KivoMobile::MobileSession phone(unhex(v["mobile_private_scalar_hex"]),
                                        KivoMobile::fromBase64url(v["mobile_nonce_b64url"]));
        json hello = json::parse(v["server_hello_json"].get<std::string>());
        std::string text = hello[key];
        text[2] = text[2] == 'a' ? 'b' : 'a';
        hello[key] = text;
        EXPECT_THROW(phone.acceptServerHello(hello), KivoMobile::MobileError);
        EXPECT_FALSE(phone.established());
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, HandshakeVector, ::testing::Values(0, 1));

TEST(MobileRecords, ReplayedAndForeignRecordsAreRefused) {
    const json& v = vectors()["handshake_vectors"][0];
    KivoMobile::MobileSession phone(unhex(v["mobile_private_scalar_hex"]),
                                    KivoMobile::fromBase64url(v["mobile_nonce_b64url"]));
    phone.acceptServerHello(json::parse(v["server_hello_json"].get<std::string>()));
    const json& first = v["records"][1]["envelope"];
    EXPECT_NO_THROW(phone.open(first));
    EXPECT_THROW(phone.open(first), KivoMobile::MobileError);  // counter moved on
    json tampered = v["records"][2]["envelope"];
    tampered["tag"] = KivoMobile::base64url(Bytes(16, 0));
    EXPECT_THROW(phone.open(tampered), KivoMobile::MobileError);
}

TEST(MobileChunks, ChunkingVectors) {
    for (const json& c : vectors()["chunking_vectors"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const int mtu = c["mtu"];
        EXPECT_EQ(KivoMobile::chunkPayloadSize(mtu), c["payload_size"]);
        std::vector<std::string> chunks;
        for (const Bytes& chunk : KivoMobile::splitMessage(unhex(c["message_hex"]), mtu))
            chunks.push_back(hex(chunk));
        EXPECT_EQ(json(chunks), c["chunks_hex"]);
    }
}

TEST(MobileChunks, ReassemblyVectors) {
    for (const json& r : vectors()["reassembly_vectors"]) {
        SCOPED_TRACE(r["name"].get<std::string>());
        KivoMobile::MessageJoiner joiner(r["max_bytes"].get<std::size_t>());
        json outputs = json::array();
        for (const json& feed : r["feeds_hex"]) {
            auto out = joiner.push(unhex(feed));
            outputs.push_back(out ? json(hex(*out)) : json(nullptr));
        }
        EXPECT_EQ(outputs, r["outputs_hex"]);
    }
}

TEST(MobileChunks, TooManyChunksYieldNothing) {
    EXPECT_EQ(KivoMobile::splitMessage(Bytes(255 * 17, 1), 23).size(), 255u);
    EXPECT_TRUE(KivoMobile::splitMessage(Bytes(255 * 17 + 1, 1), 23).empty());
}

}  // namespace
