#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The phone's side of the pairing protocol, written apart from the helper's own
// code so that the simulator cross-checks it: P-256 ECDH, HKDF-SHA256, the
// transcript, AES-256-GCM records and the chunk framing.
namespace SimPhone {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes that wipe themselves when dropped (keys, secrets, nonces).
class Secret {
  public:
    Secret() = default;
    explicit Secret(Bytes bytes) : bytes_(std::move(bytes)) {}
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret& operator=(const Secret& other);
    ~Secret();
    const Bytes& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

  private:
    Bytes bytes_;
};

std::string base64url(const Bytes& bytes);
// Unpadded base64url; throws ProtocolError on anything else.
Bytes fromBase64url(const std::string& text);
std::string hex(const Bytes& bytes);
Bytes fromHex(const std::string& text);
Bytes sha256(const Bytes& data);

// Chunks: FE, index, total, payload.
namespace Framing {
int payloadSize(int mtu);
std::vector<Bytes> encode(const Bytes& message, int mtu);
}  // namespace Framing

// Puts the helper's notifications back together. A value shorter than three
// bytes or not starting with FE is a whole message by itself.
class Assembler {
  public:
    explicit Assembler(std::size_t maxBytes = 8192) : maxBytes_(maxBytes) {}
    std::optional<Bytes> feed(const Bytes& value);
    void reset();

  private:
    std::size_t maxBytes_;
    Bytes buffer_;
    int total_ = 0;
    int next_ = 0;
};

// The ephemeral key and nonce of one hello; tests fix them.
struct HelloSecrets {
    Secret privateScalar;  // 32 bytes
    Secret nonce;          // 16 bytes
};
HelloSecrets freshHelloSecrets();

// Everything the key schedule produced, for the vector test.
struct Handshake {
    std::string transcript;
    Bytes transcriptHash;
    Secret ecdhSecret;
    Bytes salt;
    Secret master;
    Secret mobileTx;
    Secret mobileRx;
    Bytes sessionId;
};

class Session {
  public:
    explicit Session(std::function<HelloSecrets()> secrets = freshHelloSecrets);

    // The client hello (a fresh key and nonce each time).
    Json clientHello();
    // Checks the server hello against our own transcript; throws ProtocolError.
    void acceptServerHello(const Json& hello);
    bool established() const { return !handshake_.sessionId.empty(); }
    const Handshake& handshake() const { return handshake_; }
    std::string sessionIdText() const { return base64url(handshake_.sessionId); }

    // Records: ours carry "action", the device's "type".
    Json encrypt(const std::string& plaintext);
    std::string decrypt(const Json& envelope);
    std::uint64_t sendCounter() const { return txCounter_; }
    std::uint64_t receiveCounter() const { return rxCounter_; }

    // The record layout: nonce and additional data of one record.
    static Bytes nonceFor(int direction, std::uint64_t counter);
    static std::string additionalDataFor(const std::string& sessionIdText, int direction,
                                         std::uint64_t counter);

  private:
    std::function<HelloSecrets()> secrets_;
    Secret privateScalar_;
    Bytes publicKey_;
    Secret nonce_;
    Handshake handshake_;
    std::uint64_t txCounter_ = 0;
    std::uint64_t rxCounter_ = 0;
};

}  // namespace SimPhone
