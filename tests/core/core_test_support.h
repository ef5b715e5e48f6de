/*
 * Plays the phone's side against a KivoPairingSession, and adds a hex decoder and an entropy
 * source that repeats itself. A TestPhone is used in a fixed order: hello() gives the client
 * hello, accept() takes the server hello and derives both record keys and the session id, then
 * send() and receive() exchange sealed records. Nonce and additional data are built from direction
 * and counter on both paths, so the two ends agree only while their counters move in step.
 * accept() sets both counters back to zero, which lets one phone go through several hellos.
 */
#pragma once

#include <openssl/core_names.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/bytes.h"
#include "core/crypto_helpers.h"
#include "core/json.h"
#include "core/pairing_crypto.h"
#include "core/pairing_session.h"
#include "support/protocol_vectors.h"

namespace coretest {

// Reads two digits per byte, so "0b0c" gives {0x0b, 0x0c} and an empty text gives no bytes. An odd
// length throws, because the last digit would have no partner.
inline Bytes unhex(const std::string& text) {
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Entropy that always yields the same device key and nonce.
inline KivoPairingSession::EntropySource fixedEntropy(const Bytes& scalar, const Bytes& nonce) {
    // The lambda holds copies, so it outlives the arguments and can serve several hellos.
    return [scalar, nonce] {
        return KivoHandshakeEntropy{SecureBytes(scalar), SecureBytes(nonce)};
    };
}

// The phone's end of a session: its own key pair and nonce, the keys it derives
// from the server hello, and its record counters.
class TestPhone {
  public:
    TestPhone() {
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!key_)
            throw std::runtime_error("keygen");
        // An uncompressed P-256 point takes 65 bytes: the prefix 0x04 and two coordinates of 32
        // bytes.
        Bytes pub(65);
        std::size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            pub.data(), pub.size(), &length) != 1 ||
            length != 65) {
            throw std::runtime_error("public key");
        }
        pub_ = pub;
        nonce_ = KivoCryptoHelpers::randomBytes(16);
    }

    Json hello() const {
        return Json{{"action", "pairing_client_hello"},
                    {"version", 5},
                    {"pairing_auth", "none"},
                    {"pairing_policy", "confirm_app"},
                    {"mobile_pub", KivoBase64URL::encode(pub_)},
                    {"mobile_nonce", KivoBase64URL::encode(nonce_)}};
    }

    // Derives the keys from the server hello, trusting its transcript hash (the
    // vectors pin the transcript itself).
    void accept(const Json& serverHello) {
        namespace crypto = KivoPairingCrypto;
        const Bytes devicePub =
            KivoBase64URL::decode(serverHello.at("device_pub").get<std::string>());
        const Bytes deviceNonce =
            KivoBase64URL::decode(serverHello.at("device_nonce").get<std::string>());
        const Bytes hash =
            KivoBase64URL::decode(serverHello.at("transcript_hash").get<std::string>());
        const auto peer = crypto::p256PublicKey(devicePub);
        const SecureBytes secret = crypto::ecdh(key_.get(), peer.get());
        // The order of the parts matters: with another order the two ends get different keys and
        // the first record fails its tag check.
        const Bytes salt = crypto::sha256({nonce_, deviceNonce, hash});
        const SecureBytes master =
            crypto::hkdfExtractExpand(secret, salt, KivoPairingSession::recordLabel, 32);
        // One master gives two keys, told apart by the label. Swapping the labels breaks both
        // directions.
        txKey_ = crypto::hkdfExpand(master, std::string_view("mobile->device"), 32);
        rxKey_ = crypto::hkdfExpand(master, std::string_view("device->mobile"), 32);
        // The id is computed here instead of being read from the hello, so a session that derives
        // it differently refuses the phone's first record. Its 16 bytes become 22 characters.
        Bytes id = crypto::sha256({KivoPairingSession::sessionIdLabel, hash, secret});
        id.resize(16);
        sessionId_ = KivoBase64URL::encode(id);
        txCounter_ = 0;
        rxCounter_ = 0;
    }

    // Static, so that a test can seal a text of its choice without moving txCounter_.
    static Json seal(const SecureBytes& key, const std::string& sessionId, std::uint64_t counter,
                     const std::string& text) {
        Bytes ciphertext(text.size());
        const Bytes tag = KivoPairingCrypto::aesGcmSeal(
            key, nonce(0, counter), aad(sessionId, "m2d", counter), text, ciphertext.data());
        return Json{{"action", "pairing_encrypted"},
                    {"session_id", sessionId},
                    {"counter", std::to_string(counter)},
                    {"ciphertext", KivoBase64URL::encode(ciphertext)},
                    {"tag", KivoBase64URL::encode(tag)}};
    }

    // The first record carries counter 0. A record that is made but not delivered still uses up
    // its number.
    Json send(const std::string& text) { return seal(txKey_, sessionId_, txCounter_++, text); }

    // The plaintext of a record from the device, or throws.
    std::string receive(const Json& envelope) {
        const std::uint64_t counter = std::stoull(envelope.at("counter").get<std::string>());
        if (counter != rxCounter_)
            throw std::runtime_error("unexpected counter");
        const Bytes ciphertext =
            KivoBase64URL::decode(envelope.at("ciphertext").get<std::string>(), 16384);
        const Bytes tag = KivoBase64URL::decode(envelope.at("tag").get<std::string>());
        std::string plaintext(ciphertext.size(), '\0');
        if (!KivoPairingCrypto::aesGcmOpen(rxKey_, nonce(1, counter),
                                           aad(sessionId_, "d2m", counter), ciphertext, tag,
                                           reinterpret_cast<std::uint8_t*>(plaintext.data()))) {
            throw std::runtime_error("bad tag");
        }
        // Moves on only after the tag has checked out, so a refused record leaves the expected
        // counter as it was.
        ++rxCounter_;
        return plaintext;
    }

    const std::string& sessionId() const { return sessionId_; }
    const SecureBytes& txKey() const { return txKey_; }
    const Bytes& publicKey() const { return pub_; }

    // Direction (0 from the phone, 1 from the device), three zero bytes, then the counter in
    // big-endian order. Counter 258 (0x0102) puts 0x01 in byte 10 and 0x02 in byte 11.
    static Bytes nonce(std::uint8_t direction, std::uint64_t counter) {
        Bytes n(12, 0);
        n[0] = direction;
        for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
        return n;
    }
    static std::string aad(const std::string& sessionId, const char* direction,
                           std::uint64_t counter) {
        return KivoPairingSession::recordLabel + "|" + sessionId + "|" + direction + "|" +
               std::to_string(counter);
    }

  private:
    KivoOpenSSL::Pkey key_;
    Bytes pub_;
    Bytes nonce_;
    SecureBytes txKey_;
    SecureBytes rxKey_;
    std::string sessionId_;
    std::uint64_t txCounter_ = 0;
    std::uint64_t rxCounter_ = 0;
};

}  // namespace coretest
