// The simulator's phone side against the published protocol vectors, so that
// the simulator is a trustworthy second implementation of the protocol.
#include "phone_protocol.h"

#include <gtest/gtest.h>

#include "support/protocol_vectors.h"

using namespace SimPhone;

namespace {

const Json& vectors() {
    return protocolVectors();
}

// Makes a phone session whose secret inputs come from the vector instead of a random source, so
// that the hello and every key derived from it can be compared with fixed values.
Session sessionFor(const Json& vector) {
    const Bytes scalar = fromHex(vector["mobile_private_scalar_hex"]);
    const Bytes nonce = fromBase64url(vector["mobile_nonce_b64url"]);
    // Captured by value, because the session may call this after the two locals are gone.
    return Session([scalar, nonce] { return HelloSecrets{Secret(scalar), Secret(nonce)}; });
}

// The parameter is an index into handshake_vectors, so each TEST_P below runs once per vector.
class HandshakeVectorTest : public ::testing::TestWithParam<int> {
  protected:
    // Refers into the shared vector document. A test that wants to alter something takes a copy
    // first, as the tampering tests do.
    const Json& vector() const { return vectors()["handshake_vectors"][GetParam()]; }
};

TEST_P(HandshakeVectorTest, ClientHelloCarriesTheFixedKeyAndNonce) {
    Session session = sessionFor(vector());
    const Json hello = session.clientHello();
    EXPECT_EQ(hello, vector()["client_hello"]);
    // Equal JSON values can still be written differently, so the serialized text is compared as
    // well.
    EXPECT_EQ(hello.dump(), vector()["client_hello_json"].get<std::string>());
}

TEST_P(HandshakeVectorTest, KeyScheduleMatchesEveryIntermediateValue) {
    Session session = sessionFor(vector());
    session.clientHello();
    // ASSERT, because the values below mean nothing when the server hello was refused.
    ASSERT_NO_THROW(session.acceptServerHello(vector()["server_hello"]));
    const Handshake& h = session.handshake();
    // These are all EXPECT, so one mismatch does not hide the others and the list of failures
    // shows which values differ.
    EXPECT_EQ(h.transcript, vector()["transcript_text"].get<std::string>());
    EXPECT_EQ(hex(h.transcriptHash), vector()["transcript_hash_hex"].get<std::string>());
    EXPECT_EQ(hex(h.ecdhSecret.bytes()), vector()["ecdh_secret_hex"].get<std::string>());
    EXPECT_EQ(hex(h.salt), vector()["salt_hex"].get<std::string>());
    EXPECT_EQ(hex(h.master.bytes()), vector()["master_key_hex"].get<std::string>());
    EXPECT_EQ(hex(h.mobileTx.bytes()), vector()["mobile_tx_key_hex"].get<std::string>());
    EXPECT_EQ(hex(h.mobileRx.bytes()), vector()["mobile_rx_key_hex"].get<std::string>());
    EXPECT_EQ(hex(h.sessionId), vector()["session_id_hex"].get<std::string>());
    EXPECT_EQ(session.sessionIdText(), vector()["session_id_b64url"].get<std::string>());
}

TEST_P(HandshakeVectorTest, RecordsInBothDirectionsMatch) {
    Session session = sessionFor(vector());
    session.clientHello();
    session.acceptServerHello(vector()["server_hello"]);
    // One session goes through all records in the vector's order. encrypt() is given no counter,
    // so the session keeps its own, and the envelopes match only while that count is in step with
    // the records.
    for (const Json& record : vector()["records"]) {
        SCOPED_TRACE(record["name"].get<std::string>());
        const int direction = record["direction"];
        const std::uint64_t counter = record["counter"];
        // The nonce and the additional data are computed from explicit arguments, so they can be
        // checked for both senders without moving the session's counters.
        EXPECT_EQ(hex(Session::nonceFor(direction, counter)),
                  record["nonce_hex"].get<std::string>());
        EXPECT_EQ(Session::additionalDataFor(session.sessionIdText(), direction, counter),
                  record["aad_text"].get<std::string>());
        // The session plays the phone: the phone's records are produced here and compared, the
        // device's are decrypted.
        if (record["sender"] == "phone") {
            const Json envelope = session.encrypt(record["plaintext"]);
            EXPECT_EQ(envelope["ciphertext"], record["ciphertext_b64url"]);
            EXPECT_EQ(envelope["tag"], record["tag_b64url"]);
            EXPECT_EQ(envelope.dump(), record["envelope_json"].get<std::string>());
        } else {
            EXPECT_EQ(session.decrypt(Json::parse(record["envelope_json"].get<std::string>())),
                      record["plaintext"].get<std::string>());
        }
    }
}

TEST_P(HandshakeVectorTest, TamperedServerHelloIsRefused) {
    const char* keys[] = {"transcript_hash", "session_id", "node_id", "device_nonce"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // A fresh session for each key, so that one refusal cannot be the cause of the next.
        Session session = sessionFor(vector());
        session.clientHello();
        Json hello = vector()["server_hello"];
        std::string value = hello[key];
        // The character always changes and the length stays the same: 'A' becomes 'B', anything
        // else becomes 'A'. The value needs at least three characters.
        value[2] = value[2] == 'A' ? 'B' : 'A';
        hello[key] = value;
        EXPECT_THROW(session.acceptServerHello(hello), ProtocolError);
        EXPECT_FALSE(session.established());
    }
}

TEST_P(HandshakeVectorTest, DeviceRecordReplayedTamperedOrReflectedIsRefused) {
    Session session = sessionFor(vector());
    session.clientHello();
    session.acceptServerHello(vector()["server_hello"]);
    Json deviceRecord, phoneRecord;
    for (const Json& record : vector()["records"]) {
        // A default-constructed Json is null, so the null test keeps the first record of each
        // sender.
        if (record["sender"] == "device" && deviceRecord.is_null())
            deviceRecord = Json::parse(record["envelope_json"].get<std::string>());
        if (record["sender"] == "phone" && phoneRecord.is_null())
            phoneRecord = Json::parse(record["envelope_json"].get<std::string>());
    }
    Json tampered = deviceRecord;
    std::string tag = tampered["tag"];
    // The first character carries the top six bits of the first tag byte, so the decoded tag
    // really differs. The last character of unpadded base64url may hold unused bits, where a
    // change could go unnoticed.
    tag[0] = tag[0] == 'A' ? 'B' : 'A';
    tampered["tag"] = tag;
    EXPECT_THROW(session.decrypt(tampered), ProtocolError);
    Json reflected = phoneRecord;
    // With the type rewritten, the refusal cannot rest on the phone's own type label alone.
    reflected["type"] = "pairing_encrypted";
    EXPECT_THROW(session.decrypt(reflected), ProtocolError);
    // The genuine record comes after the refused ones on purpose: it must still decrypt, which
    // shows that a refused record neither uses up its counter nor ends the session.
    ASSERT_NO_THROW(session.decrypt(deviceRecord));
    EXPECT_THROW(session.decrypt(deviceRecord), ProtocolError);  // replay
}

// The indexes are listed by hand, so a handshake vector added to the document is only tested once
// its index is added here.
INSTANTIATE_TEST_SUITE_P(Vectors, HandshakeVectorTest, ::testing::Values(0, 1));

TEST(SimFramingTest, ChunkingVectors) {
    for (const Json& v : vectors()["chunking_vectors"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        EXPECT_EQ(Framing::payloadSize(v["mtu"]), v["payload_size"].get<int>());
        std::vector<std::string> chunks;
        for (const Bytes& c : Framing::encode(fromHex(v["message_hex"]), v["mtu"]))
            chunks.push_back(hex(c));
        EXPECT_EQ(chunks, v["chunks_hex"].get<std::vector<std::string>>());
    }
}

TEST(SimFramingTest, ReassemblyVectors) {
    for (const Json& v : vectors()["reassembly_vectors"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        // One assembler takes all feeds of a vector, since a message may be spread over several of
        // them. A null output means that this feed must not complete a message.
        Assembler assembler(v["max_bytes"].get<std::size_t>());
        const auto& feeds = v["feeds_hex"];
        const auto& outputs = v["outputs_hex"];
        // The loop indexes outputs by the position in feeds, so unequal lengths have to stop the
        // test here.
        ASSERT_EQ(feeds.size(), outputs.size());
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const auto out = assembler.feed(fromHex(feeds[i]));
            if (outputs[i].is_null()) {
                EXPECT_FALSE(out.has_value()) << "feed " << i;
            } else {
                // ASSERT, because the next line dereferences out.
                ASSERT_TRUE(out.has_value()) << "feed " << i;
                EXPECT_EQ(hex(*out), outputs[i].get<std::string>());
            }
        }
    }
}

TEST(SimFramingTest, TooManyChunksIsRefused) {
    // At an MTU of 23 a chunk carries 17 message bytes, so 255 * 17 = 4335 bytes fill exactly 255
    // chunks. One byte more would need a 256th, which is refused.
    EXPECT_EQ(Framing::encode(Bytes(255 * 17, 1), 23).size(), 255u);
    EXPECT_THROW(Framing::encode(Bytes(255 * 17 + 1, 1), 23), ProtocolError);
}

TEST(SimBase64urlTest, RoundTripsAndRefusesPadding) {
    // Lengths 0 to 39 cover the empty input and every remainder modulo 3, and so each way an
    // unpadded text can end.
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes data(n);
        // The cast wraps modulo 256: i = 7 gives 270, stored as 14.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(fromBase64url(base64url(data)), data);
    }
    // Three kinds of bad text: padding, a lone character whose six bits cannot make a byte, and
    // the "+" and "/" of standard base64, which base64url replaces with "-" and "_".
    EXPECT_THROW(fromBase64url("QQ=="), ProtocolError);
    EXPECT_THROW(fromBase64url("Q"), ProtocolError);
    EXPECT_THROW(fromBase64url("a+b/"), ProtocolError);
}

}  // namespace
