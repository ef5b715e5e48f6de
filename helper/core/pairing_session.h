#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pairing_crypto.h"
#include "core/secure_bytes.h"

// The ephemeral material one hello uses: the device's P-256 private scalar
// (32 bytes, big-endian) and its 16-byte nonce.
struct KivoHandshakeEntropy {
    SecureBytes privateScalar;
    SecureBytes nonce;
};

// Values of the last successful hello, for known-answer tests only. Never printed.
struct KivoHandshakeTrace {
    std::string transcript;
    Bytes transcriptHash;
    SecureBytes ecdhSecret;
    Bytes salt;
    SecureBytes master;
    SecureBytes rxKey;  // the phone's sending key
    SecureBytes txKey;  // the phone's receiving key
    Bytes sessionId;
    Bytes devicePub;
    Bytes deviceNonce;
};

// The cryptographic state of one pairing attempt: hello, key schedule, then
// encrypted records in both directions. Used only on the main queue.
class KivoPairingSession {
  public:
    enum class State { idle, waitClientFinished, ready, provisioning };

    static constexpr int version = 5;
    static const std::string protocolModel;   // "ostra_link"
    static const std::string cipherSuite;     // "p256-hkdf-sha256-aes-gcm-v1"
    static const std::string policyApp;       // "confirm_app"
    static const std::string authCommunity;   // "none"
    static const std::string recordLabel;     // "ostra-link ble setup v1"
    static const std::string sessionIdLabel;  // "ostra-link session id v1"

    // Yields the device key and nonce for each hello. A scalar that is not a valid
    // P-256 private key fails the hello. The default draws fresh ones; the keys are
    // then compact-representable (public Y is the smaller of Y and p - Y).
    using EntropySource = std::function<KivoHandshakeEntropy()>;

    KivoPairingSession(std::string nodeId, std::string deviceId, std::string mac,
                       std::string firmwareVersion, std::string sdkToken,
                       EntropySource entropy = {});
    ~KivoPairingSession();
    KivoPairingSession(const KivoPairingSession&) = delete;
    KivoPairingSession& operator=(const KivoPairingSession&) = delete;

    // Back to idle: keys dropped, session id emptied, counters 0.
    void reset();

    Json deviceInfo(bool networkReady = true) const;

    // Client hello in, server hello out. Throws KivoPairingError
    // ("error_pairing_invalid_hello") and nothing else; a hello that fails after its
    // version, auth and policy checks leaves the session idle.
    Json handleHello(const Json& payload);

    // Opens a record from the phone. Throws KivoPairingError("error_pairing_decrypt")
    // and nothing else, after resetting the session.
    std::string decrypt(const Json& envelope);

    // Seals text into an envelope; nothing when the session has no keys.
    std::optional<Json> encryptJSON(const std::string& text);
    // The status message (with the SDK token only for "pairing_confirmed"), sealed.
    std::optional<Json> encryptStatus(const std::string& status);

    // The decrypted first record: moves to ready, or resets and returns false.
    bool handleClientFinished(const Json& payload);
    bool isConfirmed() const;
    bool markProvisioning();

    State state() const { return state_; }
    const std::string& nodeId() const { return nodeId_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& mac() const { return mac_; }
    const std::string& firmwareVersion() const { return firmwareVersion_; }
    const std::string& sdkToken() const { return sdkToken_.str(); }
    const std::string& sessionIdB64() const { return sessionIdB64_; }
    std::uint64_t rxCounter() const { return rxCounter_; }
    std::uint64_t txCounter() const { return txCounter_; }
    bool hasKeys() const { return !rxKey_.empty() && !txKey_.empty(); }

    // Intermediate values of the last successful hello; empty after reset().
    const KivoHandshakeTrace& lastHandshakeForTesting() const { return trace_; }

  private:
    Json establish(const Json& payload);
    std::optional<std::string> open(const Json& envelope);

    std::string nodeId_;
    std::string deviceId_;
    std::string mac_;
    std::string firmwareVersion_;
    SecureString sdkToken_;
    EntropySource entropy_;
    State state_ = State::idle;
    SecureBytes rxKey_;
    SecureBytes txKey_;
    KivoPairingCrypto::AesGcmKey rxCipher_;
    KivoPairingCrypto::AesGcmKey txCipher_;
    Bytes sealBuffer_;
    std::string sessionIdB64_;
    std::uint64_t rxCounter_ = 0;
    std::uint64_t txCounter_ = 0;
    KivoHandshakeTrace trace_;
};

const char* toString(KivoPairingSession::State state);
