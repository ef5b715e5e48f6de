#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mobile/mobile_chunks.h"

// The phone's end of one pairing: its ephemeral P-256 key and nonce, the client
// hello, the checks and key schedule on the device's server hello, and records
// in both directions. Written apart from the helper's own protocol code.
namespace KivoMobile {

class MobileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string base64url(const Bytes& bytes);
// Unpadded base64url only; throws MobileError otherwise.
Bytes fromBase64url(const std::string& text);
Bytes sha256(const Bytes& data);

// Direction 0: phone to device; 1: device to phone.
Bytes recordNonce(int direction, std::uint64_t counter);
std::string recordAdditionalData(const std::string& sessionIdText, int direction,
                                 std::uint64_t counter);

// What the handshake computed, for checks against known answers.
struct HandshakeValues {
    std::string transcript;
    Bytes transcriptHash;
    Bytes ecdhSecret;
    Bytes salt;
    Bytes master;
    Bytes sendKey;     // "mobile->device"
    Bytes receiveKey;  // "device->mobile"
    Bytes sessionId;
    std::string sessionIdText;
};

class MobileSession {
  public:
    // A fresh key pair and nonce.
    MobileSession();
    // A fixed private scalar (32 bytes, big-endian) and nonce (16 bytes).
    MobileSession(const Bytes& privateScalar, const Bytes& nonce);
    ~MobileSession();
    MobileSession(const MobileSession&) = delete;
    MobileSession& operator=(const MobileSession&) = delete;

    nlohmann::json clientHello() const;
    const Bytes& publicKey() const { return publicKey_; }
    const Bytes& nonce() const { return nonce_; }

    // Rebuilds the transcript from the server hello, checks its hash and the
    // session id, and derives the record keys. Throws MobileError on a mismatch.
    void acceptServerHello(const nlohmann::json& serverHello);
    bool established() const { return !values_.sendKey.empty(); }
    const HandshakeValues& values() const { return values_; }

    // A phone-to-device record with the next counter.
    nlohmann::json seal(const std::string& plaintext);
    // The same with a chosen counter; the phone's own counter is left alone.
    nlohmann::json sealWithCounter(const std::string& plaintext, std::uint64_t counter) const;
    // Opens a device-to-phone record; it must carry the next expected counter.
    std::string open(const nlohmann::json& envelope);

    std::uint64_t sendCounter() const { return sendCounter_; }
    std::uint64_t receiveCounter() const { return receiveCounter_; }

  private:
    struct Key;
    std::unique_ptr<Key> key_;
    Bytes publicKey_;
    Bytes nonce_;
    HandshakeValues values_;
    std::uint64_t sendCounter_ = 0;
    std::uint64_t receiveCounter_ = 0;
};

}  // namespace KivoMobile
