/*
 * Runs the device side of a phone pairing: an ephemeral P-256 key agreement, then AES-256-GCM
 * records in both directions. A hello is checked, answered and turned into one key per direction,
 * a session id and two zero counters. The phone's first record must then open and carry the
 * finished action before the session counts as confirmed, and provisioning can follow only from
 * there. Incoming records must arrive in exact counter order. A record that fails to open, or a
 * wrong finished message, drops the keys, so the phone has to start again with a new hello.
 */
#include "core/pairing_session.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/constants.h"
#include "core/crypto_helpers.h"
#include "core/pairing_crypto.h"
#include "core/pairing_error.h"
#include "core/text_utils.h"

// These strings are hashed into the transcript, the key derivation or the session id, and the
// record label is also authenticated with every record. The phone must use the same bytes, or the
// two sides derive different keys.
const std::string KivoPairingSession::protocolModel = "ostra_link";
const std::string KivoPairingSession::cipherSuite = "p256-hkdf-sha256-aes-gcm-v1";
const std::string KivoPairingSession::policyApp = "confirm_app";
const std::string KivoPairingSession::authCommunity = "none";
const std::string KivoPairingSession::recordLabel = "ostra-link ble setup v1";
const std::string KivoPairingSession::sessionIdLabel = "ostra-link session id v1";

namespace {

namespace crypto = KivoPairingCrypto;

const char* const kInvalidHello = "error_pairing_invalid_hello";
const char* const kDecryptFailed = "error_pairing_decrypt";
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMaxFieldChars = 4096;
constexpr std::size_t kMaxCiphertextChars = 16384;

// The numeric value becomes the first nonce byte, so renumbering breaks compatibility with the
// phone.
enum class Direction : std::uint8_t { mobileToDevice = 0, deviceToMobile = 1 };

KivoHandshakeEntropy freshEntropy() {
    return {crypto::randomP256Scalar(), SecureBytes(KivoCryptoHelpers::randomBytes(kNonceBytes))};
}

using KivoJson::member;

bool isString(const Json* value, const std::string& expected) {
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

// A JSON number (never a boolean) whose integer part is the protocol version.
bool isVersion(const Json* value) {
    if (value == nullptr)
        return false;
    // nlohmann also reports unsigned numbers as integers, so this test comes first to read them in
    // their own type.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>() == KivoPairingSession::version;
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>() == KivoPairingSession::version;
    if (value->is_number_float()) {
        // The fraction is dropped: 5.0 and 5.9 both pass as version 5, while 4.9 becomes 4 and
        // fails.
        return std::trunc(value->get<double>()) == KivoPairingSession::version;
    }
    return false;
}

// Decimal ASCII digits only (leading zeros allowed), within 64 bits.
std::optional<std::uint64_t> parseCounter(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty())
        return std::nullopt;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
        // passes; for 6 the bound drops to 1844674407370955160 and the text is refused.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

using RecordNonce = std::array<std::uint8_t, KivoPairingCrypto::gcmNonceBytes>;

// Byte 0 is the direction, bytes 1 to 3 stay zero and bytes 4 to 11 hold the counter, most
// significant byte first. Counter 258 puts 1 in byte 10 and 2 in byte 11. GCM must not see a nonce
// twice under one key, which holds as long as a counter value is used for one record only.
RecordNonce recordNonce(Direction direction, std::uint64_t counter) {
    RecordNonce nonce{};
    nonce[0] = static_cast<std::uint8_t>(direction);
    for (int i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    }
    return nonce;
}

// label|session id|m2d or d2m|counter, built on the stack: it is made for every record.
class RecordAAD {
  public:
    RecordAAD(const std::string& sessionId, Direction direction, std::uint64_t counter) {
        const std::string& label = KivoPairingSession::recordLabel;
        if (label.size() + sessionId.size() + 5 + 20 > text_.size()) {
            throw std::length_error("session id");
        }
        append(label);
        append("|");
        append(sessionId);
        append(direction == Direction::mobileToDevice ? "|m2d|" : "|d2m|");
        // A 64-bit number has at most 20 decimal digits. They come out last digit first and are
        // copied back in reverse; the do loop makes counter 0 give "0" rather than nothing.
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + counter % 10);
            counter /= 10;
        } while (counter != 0);
        while (n > 0) text_[size_++] = digits[--n];
    }
    // The view points into this object, so it must not outlive it. A temporary works as a call
    // argument because it lives until the full expression ends.
    std::string_view view() const { return {text_.data(), size_}; }

  private:
    void append(std::string_view part) {
        std::memcpy(text_.data() + size_, part.data(), part.size());
        size_ += part.size();
    }
    std::array<char, 96> text_{};
    std::size_t size_ = 0;
};

// JSON string literal as nlohmann's dump() writes it, built without temporary
// copies so a token in it can be wiped.
void appendJSONString(std::string& out, const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    // Read as unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and fall into the
    // control character branch below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

const char* toString(KivoPairingSession::State state) {
    switch (state) {
        case KivoPairingSession::State::idle:
            return "idle";
        case KivoPairingSession::State::waitClientFinished:
            return "waitClientFinished";
        case KivoPairingSession::State::ready:
            return "ready";
        case KivoPairingSession::State::provisioning:
            return "provisioning";
    }
    return "unknown";
}

// An empty firmware version is replaced by "unknown" here, once, so device info, hello reply and
// transcript all carry the same text.
KivoPairingSession::KivoPairingSession(std::string nodeId, std::string deviceId, std::string mac,
                                       std::string firmwareVersion, std::string sdkToken,
                                       EntropySource entropy)
    : nodeId_(std::move(nodeId)),
      deviceId_(std::move(deviceId)),
      mac_(std::move(mac)),
      firmwareVersion_(firmwareVersion.empty() ? "unknown" : std::move(firmwareVersion)),
      sdkToken_(std::move(sdkToken)),
      entropy_(std::move(entropy)) {}

KivoPairingSession::~KivoPairingSession() = default;

// The identity fields, the token and the entropy source survive, so the same object can take
// another hello. The cipher contexts hold their own expanded keys and have to be dropped along
// with the raw ones.
void KivoPairingSession::reset() {
    state_ = State::idle;
    rxKey_.wipe();
    txKey_.wipe();
    rxCipher_ = {};
    txCipher_ = {};
    sessionIdB64_.clear();
    rxCounter_ = 0;
    txCounter_ = 0;
    trace_ = KivoHandshakeTrace{};
}

Json KivoPairingSession::deviceInfo(bool networkReady) const {
    // In this message "version" is the firmware and "pairing_protocol" the handshake version; in
    // the hello messages "version" is the handshake version.
    return Json{
        {"type", "device_info"},
        {"node_id", nodeId_},
        {"version", firmwareVersion_},
        {"device_id", deviceId_},
        {"mac", mac_},
        {"model", protocolModel},
        {"model_id", KivoPindoConstants::modelId},
        {"display_name", KivoPindoConstants::displayName},
        {"pairing_protocol", version},
        {"pairing_auth", authCommunity},
        {"pairing_auth_epoch", 0},
        {"pairing_policy", policyApp},
        {"build_sha", ""},
        {"network_ready", networkReady},
    };
}

Json KivoPairingSession::handleHello(const Json& payload) {
    // Parameters first: a hello we would refuse anyway leaves a running session alone.
    if (!isVersion(member(payload, "version")) ||
        !isString(member(payload, "pairing_auth"), authCommunity) ||
        !isString(member(payload, "pairing_policy"), policyApp)) {
        throw KivoPairingError(kInvalidHello);
    }
    // From here on the previous session is gone, even if the new hello turns out to be bad.
    reset();
    try {
        return establish(payload);
    } catch (...) {
        // Clears whatever establish had already stored. Decoding, curve and OpenSSL failures then
        // all leave as the same status.
        reset();
        throw KivoPairingError(kInvalidHello);
    }
}

// Works on local values and stores keys, counters and state only at the end, once the reply has
// been built.
Json KivoPairingSession::establish(const Json& payload) {
    const Bytes mobilePub = KivoBase64URL::decode(member(payload, "mobile_pub"), kMaxFieldChars);
    const SecureBytes mobileNonce(
        KivoBase64URL::decode(member(payload, "mobile_nonce"), kMaxFieldChars));
    // The size is compared first, so an empty key never reaches the index. 0x04 marks an
    // uncompressed point.
    if (mobilePub.size() != crypto::p256PointBytes || mobilePub[0] != 0x04 ||
        mobileNonce.size() != kNonceBytes) {
        throw std::invalid_argument("hello fields");
    }
    const KivoOpenSSL::Pkey peer = crypto::p256PublicKey(mobilePub);

    KivoHandshakeEntropy entropy = entropy_ ? entropy_() : freshEntropy();
    if (entropy.nonce.size() != kNonceBytes)
        throw std::invalid_argument("nonce");
    const crypto::P256KeyPair device = crypto::p256KeyPairFromScalar(entropy.privateScalar);
    // The key object now holds the private key, so the raw scalar is wiped at once instead of at
    // the end of the function.
    entropy.privateScalar.wipe();
    const SecureBytes deviceNonce = std::move(entropy.nonce);

    // The transcript gets this encoder's spelling of the decoded values, not the text as the phone
    // sent it.
    const std::string mobilePubB64 = KivoBase64URL::encode(mobilePub);
    const std::string devicePubB64 = KivoBase64URL::encode(device.publicKey);
    const std::string mobileNonceB64 = KivoBase64URL::encode(mobileNonce.bytes());
    const std::string deviceNonceB64 = KivoBase64URL::encode(deviceNonce.bytes());

    std::string transcript;
    transcript.reserve(640);
    const auto line = [&transcript](std::string_view key, std::string_view value) {
        transcript += key;
        transcript += value;
        transcript += '\n';
    };
    // The first line reads "ostra-link-pairing-v5". Line order, spelling and line feeds are all
    // part of the hash, so any change here needs the same change on the phone.
    line("ostra-link-pairing-v", std::to_string(version));
    line("version=", std::to_string(version));
    line("initiator_role=mobile", "");
    line("responder_role=link", "");
    line("device_id=", deviceId_);
    line("node_id=", nodeId_);
    line("mac=", mac_);
    line("model=", protocolModel);
    line("firmware_version=", firmwareVersion_);
    line("selected_cipher_suite=", cipherSuite);
    line("pairing_auth=", authCommunity);
    line("pairing_auth_epoch=", "0");
    line("pairing_policy=", policyApp);
    line("confirm_timeout_seconds=", "0");
    line("mobile_pub=", mobilePubB64);
    line("device_pub=", devicePubB64);
    line("mobile_nonce=", mobileNonceB64);
    line("device_nonce=", deviceNonceB64);
    transcript.pop_back();  // no line feed after the last line

    const Bytes transcriptHash = crypto::sha256({transcript});
    SecureBytes secret = crypto::ecdh(device.key.get(), peer.get());
    // The parts have fixed sizes, 16, 16 and 32 bytes, so joining them without separators is
    // unambiguous. The salt ties the keys to both nonces and to every transcript line.
    const Bytes salt = crypto::sha256({mobileNonce, deviceNonce, transcriptHash});
    SecureBytes master = crypto::hkdfExtractExpand(secret, salt, recordLabel, 32);
    // Both keys come from the same master and differ only through the info text. They are named
    // from the phone's side: what it sends with is what this device receives with.
    SecureBytes mobileTx = crypto::hkdfExpand(master, std::string_view("mobile->device"), 32);
    SecureBytes mobileRx = crypto::hkdfExpand(master, std::string_view("device->mobile"), 32);
    Bytes sessionId = crypto::sha256({sessionIdLabel, transcriptHash, secret});
    // Keeps the first 16 of the 32 hash bytes.
    sessionId.resize(16);
    std::string sessionIdB64 = KivoBase64URL::encode(sessionId);

    Json hello{
        {"type", "pairing_ready"},
        {"version", version},
        {"device_id", deviceId_},
        {"node_id", nodeId_},
        {"mac", mac_},
        {"model", protocolModel},
        {"firmware_version", firmwareVersion_},
        {"pairing_auth", authCommunity},
        {"pairing_auth_epoch", 0},
        {"pairing_policy", policyApp},
        {"device_pub", devicePubB64},
        {"device_nonce", deviceNonceB64},
        {"transcript_hash", KivoBase64URL::encode(transcriptHash)},
        {"session_id", sessionIdB64},
    };

    // Only injected (test) entropy keeps the intermediate values around.
    if (entropy_) {
        // These copies have to be made before the keys are moved into the session below.
        trace_.transcript = transcript;
        trace_.transcriptHash = transcriptHash;
        trace_.ecdhSecret = secret;
        trace_.salt = salt;
        trace_.master = master;
        trace_.rxKey = mobileTx;
        trace_.txKey = mobileRx;
        trace_.sessionId = sessionId;
        trace_.devicePub = device.publicKey;
        trace_.deviceNonce = deviceNonce.bytes();
    }

    // The ciphers are set up from the keys first, since the moves that follow leave the local keys
    // empty.
    rxCipher_ = crypto::AesGcmKey(mobileTx);
    txCipher_ = crypto::AesGcmKey(mobileRx);
    rxKey_ = std::move(mobileTx);
    txKey_ = std::move(mobileRx);
    sessionIdB64_ = std::move(sessionIdB64);
    rxCounter_ = 0;
    txCounter_ = 0;
    state_ = State::waitClientFinished;
    return hello;
}

// A refusal and an exception from open end the same way: the session is reset and the caller sees
// one status, whichever check failed.
std::string KivoPairingSession::decrypt(const Json& envelope) {
    try {
        if (auto text = open(envelope))
            return std::move(*text);
    } catch (...) {
    }
    reset();
    throw KivoPairingError(kDecryptFailed);
}

std::optional<std::string> KivoPairingSession::open(const Json& envelope) {
    if (state_ == State::idle || rxKey_.empty())
        return std::nullopt;
    if (!isString(member(envelope, "session_id"), sessionIdB64_))
        return std::nullopt;
    const std::optional<std::uint64_t> counter = parseCounter(member(envelope, "counter"));
    // Only the next expected number is accepted. After record 0 has opened, a repeated 0 or a
    // skipped 2 both fail.
    if (!counter || *counter != rxCounter_)
        return std::nullopt;
    const Bytes ciphertext =
        KivoBase64URL::decode(member(envelope, "ciphertext"), kMaxCiphertextChars);
    const Bytes tag = KivoBase64URL::decode(member(envelope, "tag"), kMaxFieldChars);
    // A shorter tag would authenticate less, so nothing but the full 16 bytes goes on to the
    // cipher.
    if (tag.size() != crypto::gcmTagBytes)
        return std::nullopt;

    const RecordNonce nonce = recordNonce(Direction::mobileToDevice, *counter);
    const RecordAAD aad(sessionIdB64_, Direction::mobileToDevice, *counter);
    std::string plaintext(ciphertext.size(), '\0');
    const bool authentic = rxCipher_.open({nonce.data(), nonce.size()}, aad.view(), ciphertext, tag,
                                          reinterpret_cast<std::uint8_t*>(plaintext.data()));
    // GCM writes its output before the tag is known to match, so rejected plaintext is cleansed
    // before the buffer is freed.
    if (!authentic || !KivoText::isValidUTF8(plaintext)) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    // Advances only after a record was accepted; handleClientFinished relies on this count.
    rxCounter_ += 1;
    return plaintext;
}

// The text is sealed as it is, without a check that it is JSON.
std::optional<Json> KivoPairingSession::encryptJSON(const std::string& text) {
    if (state_ == State::idle || txKey_.empty()) {
        return std::nullopt;
    }
    const std::uint64_t counter = txCounter_;
    const RecordNonce nonce = recordNonce(Direction::deviceToMobile, counter);
    // Reused between records; it only ever holds ciphertext.
    sealBuffer_.resize(text.size());
    Bytes tag;
    try {
        tag = txCipher_.seal({nonce.data(), nonce.size()},
                             RecordAAD(sessionIdB64_, Direction::deviceToMobile, counter).view(),
                             text, sealBuffer_.data());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Advanced before the envelope is built, so a failure further down can't lead to the same
    // nonce sealing a second text.
    txCounter_ += 1;
    Json envelope(Json::value_t::object);
    auto& fields = *envelope.get_ptr<Json::object_t*>();
    fields.emplace("type", "pairing_encrypted");
    fields.emplace("session_id", sessionIdB64_);
    // Sent as decimal text, the form parseCounter expects in the other direction; many JSON
    // readers lose precision on integers above 2^53.
    fields.emplace("counter", std::to_string(counter));
    fields.emplace("ciphertext", KivoBase64URL::encode(sealBuffer_));
    fields.emplace("tag", KivoBase64URL::encode(tag));
    return envelope;
}

std::optional<Json> KivoPairingSession::encryptStatus(const std::string& status) {
    // Checked here as well as in encryptJSON, so that the token isn't written into a plain string
    // when there are no keys to seal it.
    if (state_ == State::idle || txKey_.empty())
        return std::nullopt;
    // Compact JSON with sorted keys: sdk_token < status < type.
    std::string text;
    text.reserve(64 + status.size() + sdkToken_.str().size());
    text += '{';
    if (status == "pairing_confirmed" && !sdkToken_.empty()) {
        text += "\"sdk_token\":";
        appendJSONString(text, sdkToken_.str());
        text += ',';
    }
    text += "\"status\":";
    appendJSONString(text, status);
    text += ",\"type\":\"status\"}";
    // Takes over the plaintext, which may contain the token, so that it is wiped on return.
    const SecureString wiped(std::move(text));
    return encryptJSON(wiped.str());
}

bool KivoPairingSession::handleClientFinished(const Json& payload) {
    const bool finished = payload.is_object() && payload.size() == 1 &&
                          isString(member(payload, "action"), "pairing_client_finished");
    // A receive count of 1 means the finished message was the very first record. Sending it again
    // once the session is ready fails the state test and resets everything.
    if (finished && state_ == State::waitClientFinished && rxCounter_ == 1) {
        state_ = State::ready;
        return true;
    }
    reset();
    return false;
}

bool KivoPairingSession::isConfirmed() const {
    return state_ == State::ready || state_ == State::provisioning;
}

// Repeated calls keep returning true. Before confirmation it returns false and leaves the state as
// it was.
bool KivoPairingSession::markProvisioning() {
    if (state_ == State::ready)
        state_ = State::provisioning;
    return state_ == State::provisioning;
}
