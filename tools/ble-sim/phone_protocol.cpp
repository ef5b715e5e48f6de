/*
 * Plays the phone in a BLE pairing: it makes a client hello, checks the server hello against its
 * own computation, then seals and opens records. A session runs in a fixed order. clientHello
 * stores a scalar, public key and nonce; acceptServerHello turns these and the device's values
 * into a Handshake; encrypt and decrypt then use that Handshake's keys, with one counter per
 * direction. Framing and Assembler work apart from the session, cutting messages into chunks and
 * joining them again. Protocol mismatches and failed OpenSSL calls both surface as ProtocolError.
 */
#include "phone_protocol.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace SimPhone {

namespace {

// Goes into the client hello, is required back from the server and enters the transcript twice, so
// a change here also changes the transcript hash and every key derived from it.
constexpr int kVersion = 5;
// Used twice: as the HKDF info for the master key and as the first part of each record's
// additional data. Both ends need the same bytes, or no record opens.
constexpr const char* kRecordLabel = "ostra-link ble setup v1";
constexpr const char* kSessionIdLabel = "ostra-link session id v1";
// An uncompressed P-256 point: the byte 0x04, then 32 bytes of X and 32 of Y.
constexpr std::size_t kPublicKeyBytes = 65;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kTagBytes = 16;

// Turns an OpenSSL free function into a deleter type, so that each handle below is released on
// every way out, including when check throws halfway through a function.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

[[noreturn]] void fail(const std::string& what) {
    throw ProtocolError(what);
}

// The message becomes a std::string only on failure. OpenSSL's own error queue is neither read nor
// cleared here.
void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

// Joins the parts with no separators or lengths, so the result is unambiguous only while the
// callers pass parts of fixed size. The salt input, for instance, is 16 + 16 + 32 = 64 bytes.
Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Recomputes the public key from the scalar instead of taking it from key generation, so fixed
// scalars supplied by a test go through the same path as fresh ones.
Bytes publicKeyFor(const Secret& scalar) {
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnPtr priv(BN_bin2bn(scalar.bytes().data(), static_cast<int>(scalar.bytes().size()), nullptr));
    check(group && priv, "bad private scalar");
    PointPtr point(EC_POINT_new(group.get()));
    // With the last point and factor null, EC_POINT_mul computes the scalar times the curve's
    // generator, which is the public key.
    check(
        point && EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) == 1,
        "public key computation failed");
    Bytes out(kPublicKeyBytes);
    // point2oct returns the number of bytes written, or 0 on error, so this one comparison covers
    // both failure and an unexpected length.
    check(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                             out.size(), nullptr) == kPublicKeyBytes,
          "public key encoding failed");
    return out;
}

// Builds a key pair when a scalar is given and a public key alone when it is null. Only the second
// case, the peer's key, gets the curve check at the end.
PkeyPtr pkeyFrom(const Bytes& publicKey, const Secret* scalar) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    check(bld != nullptr, "param builder");
    check(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ==
              1,
          "group name");
    check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                           publicKey.size()) == 1,
          "public key param");
    // Declared outside the if because the builder keeps a reference to the BIGNUM until
    // OSSL_PARAM_BLD_to_param runs; a narrower scope would leave it pointing at freed memory.
    BnPtr priv;
    if (scalar) {
        priv.reset(
            BN_bin2bn(scalar->bytes().data(), static_cast<int>(scalar->bytes().size()), nullptr));
        check(priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1,
              "private key param");
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "key context");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                            params.get()) == 1,
          "key import failed");
    PkeyPtr owned(key);
    if (!scalar) {
        // Import alone does not prove the point is on the curve.
        PkeyCtxPtr checkCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        check(checkCtx && EVP_PKEY_public_check(checkCtx.get()) == 1, "device key not on P-256");
    }
    return owned;
}

// Yields the raw shared secret, the X coordinate of the common point. It is not used as a cipher
// key directly: acceptServerHello feeds it to HKDF and into the session id.
Secret ecdh(const Secret& scalar, const Bytes& ownPublic, const Bytes& peerPublic) {
    PkeyPtr own = pkeyFrom(ownPublic, &scalar);
    PkeyPtr peer = pkeyFrom(peerPublic, nullptr);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1,
          "ECDH set-up failed");
    std::size_t size = 0;
    // With a null buffer, derive only reports the size needed; the second call writes the secret
    // and may lower the size, hence the resize.
    check(EVP_PKEY_derive(ctx.get(), nullptr, &size) == 1, "ECDH size");
    Bytes secret(size);
    check(EVP_PKEY_derive(ctx.get(), secret.data(), &size) == 1, "ECDH failed");
    secret.resize(size);
    // Secret receives a copy, so the plain vector must be wiped separately before its memory is
    // released.
    Secret out(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return out;
}

// Runs HKDF-SHA256 in the given mode. Extract-and-expand takes input key material and a salt;
// expand-only expects a key that is already uniform, such as the 32-byte master, and is called
// with a null salt.
Secret hkdf(int mode, const Bytes& key, const Bytes* salt, const std::string& info,
            std::size_t length) {
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    check(ctx != nullptr, "HKDF unavailable");
    char digest[] = "SHA256";
    std::string infoCopy = info;
    // Room for exactly digest, mode, key, salt, info and the end marker; another parameter needs a
    // larger array. The entries hold pointers, so digest, mode and infoCopy must live until
    // EVP_KDF_derive returns.
    OSSL_PARAM params[6];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    if (salt)
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt->data()), salt->size());
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(), infoCopy.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF failed");
    Secret result(out);
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

// Seals or opens with AES-256-GCM. The tag is an output when sealing and an input when opening,
// where it must already hold kTagBytes bytes because that many are read from it.
Bytes gcm(bool seal, const Secret& key, const Bytes& nonce, const std::string& aad,
          const Bytes& input, Bytes& tag) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "cipher context");
    const int init =
        seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
             : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over in the next call.
    check(init == 1 && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                           static_cast<int>(nonce.size()), nullptr) == 1,
          "cipher init");
    const int keyed =
        seal ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data())
             : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data());
    check(keyed == 1, "cipher key");
    int len = 0;
    const auto* aadBytes = reinterpret_cast<const unsigned char*>(aad.data());
    // A null output pointer marks this input as additional data: it is covered by the tag but not
    // encrypted, and it has to go in before the message.
    const int aadOk =
        seal ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size()))
             : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aadBytes, static_cast<int>(aad.size()));
    check(aadOk == 1, "additional data");
    Bytes out(input.size() + 16);
    int outLen = 0;
    const int upd = seal ? EVP_EncryptUpdate(ctx.get(), out.data(), &outLen, input.data(),
                                             static_cast<int>(input.size()))
                         : EVP_DecryptUpdate(ctx.get(), out.data(), &outLen, input.data(),
                                             static_cast<int>(input.size()));
    check(upd == 1, "cipher update");
    int finalLen = 0;
    if (seal) {
        check(EVP_EncryptFinal_ex(ctx.get(), out.data() + outLen, &finalLen) == 1, "seal");
        tag.assign(kTagBytes, 0);
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) == 1,
              "tag");
    } else {
        // The expected tag must be set before the final call, which does the comparison. Decrypted
        // bytes already sit in out by then, but a mismatch throws, so the caller does not get
        // them.
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1,
              "tag");
        check(EVP_DecryptFinal_ex(ctx.get(), out.data() + outLen, &finalLen) == 1,
              "record authentication failed");
    }
    out.resize(outLen + finalLen);
    return out;
}

// Returns a reference into the given object, so the result must not outlive it. A missing key and
// a hello that is not an object give the same error.
const Json& field(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        fail(std::string("server hello lacks ") + key);
    return object.at(key);
}

std::string stringField(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_string())
        fail(std::string(key) + " is not a string");
    return value.get<std::string>();
}

// Compares JSON values, so the type counts too: a version sent as the string "5" does not match
// the number 5.
void expectField(const Json& object, const char* key, const Json& expected) {
    if (field(object, key) != expected)
        fail(std::string("server hello has an unexpected ") + key);
}

}  // namespace

// Wipes the old bytes first, since the vector assignment may free or overwrite its buffer without
// clearing it. The self-check is needed because wiping would otherwise destroy the source as well.
Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
    }
    return *this;
}

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
Secret::~Secret() {
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// ---- encodings

std::string base64url(const Bytes& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One leftover byte gives two characters and two give three, with no padding. The single byte
    // 0xFF is shifted to 0xFF0000, whose top two groups are 63 and 48, giving "_w".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

Bytes fromBase64url(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '-')
            return 62;
        if (c == '_')
            return 63;
        return -1;
    };
    // A length of 4n + 1 would leave one character of six bits, too few for a byte, so no encoder
    // produces it.
    if (text.size() % 4 == 1)
        fail("bad base64url length");
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0)
            fail("bad base64url character");
        // Old bits may run off the top of acc without harm, as at most the lowest 12 matter. For
        // "_w" acc becomes 0xFF0 with 12 bits; shifting by 4 yields 0xFF, and the 4 bits left over
        // are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes fromHex(const std::string& text) {
    if (text.size() % 2)
        fail("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
          "SHA-256");
    return out;
}

// ---- framing

int Framing::payloadSize(int mtu) {
    if (mtu < 4)
        return 17;
    return std::min(std::max(mtu, 7), 163) - 6;
}

std::vector<Bytes> Framing::encode(const Bytes& message, int mtu) {
    const std::size_t size = static_cast<std::size_t>(payloadSize(mtu));
    // Rounds up, and gives an empty message one chunk with no payload so that it still reaches the
    // other side. At MTU 23, 40 bytes make (40 + 16) / 17 = 3 chunks of 17, 17 and 6 bytes.
    const std::size_t count = message.empty() ? 1 : (message.size() + size - 1) / size;
    // Index and total take one byte each in the header, so a larger count could not be written.
    if (count > 255)
        fail("message needs more than 255 chunks");
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes chunk{0xFE, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count)};
        const std::size_t begin = i * size;
        const std::size_t end = std::min(message.size(), begin + size);
        chunk.insert(chunk.end(), message.begin() + static_cast<long>(begin),
                     message.begin() + static_cast<long>(end));
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Returns a message once its last chunk is in, and nullopt while chunks are outstanding or after a
// bad one. An unframed value is returned at once and leaves a half-built message as it was.
std::optional<Bytes> Assembler::feed(const Bytes& value) {
    if (value.size() < 3 || value[0] != 0xFE)
        return value;
    const int index = value[1];
    const int total = value[2];
    if (total == 0) {
        reset();
        return std::nullopt;
    }
    // Index 0 or a different total starts a new message and discards what was collected, so a
    // sender can begin again after breaking off.
    if (index == 0 || total != total_) {
        reset();
        total_ = total;
    }
    // Chunks must come in order without gaps or repeats. After 0 of 3, chunk 2 of 3 clears
    // everything; chunk 1 of 3 is then refused too, because next_ is back at 0. The payload limit
    // is tested before the bytes are added.
    if (index != next_ || index >= total_ || buffer_.size() + value.size() - 3 > maxBytes_) {
        reset();
        return std::nullopt;
    }
    buffer_.insert(buffer_.end(), value.begin() + 3, value.end());
    next_ = index + 1;
    if (next_ < total_)
        return std::nullopt;
    Bytes message = std::move(buffer_);
    reset();
    return message;
}

// A total_ of 0 means that no message is under way. As feed turns away a total of 0, the next
// valid chunk always differs from it and begins afresh.
void Assembler::reset() {
    buffer_.clear();
    total_ = 0;
    next_ = 0;
}

// ---- session

HelloSecrets freshHelloSecrets() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation failed");
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1, "private key");
    BnPtr priv(raw);
    Bytes scalar(32);
    // Pads on the left to 32 bytes. A scalar with a leading zero byte would otherwise come out
    // shorter, while HelloSecrets promises a fixed size.
    check(BN_bn2binpad(priv.get(), scalar.data(), 32) == 32, "private key size");
    Bytes nonce(kNonceBytes);
    check(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1, "random nonce");
    HelloSecrets secrets{Secret(scalar), Secret(nonce)};
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return secrets;
}

Session::Session(std::function<HelloSecrets()> secrets) : secrets_(std::move(secrets)) {}

// Starts over: the old handshake is dropped, so established() is false and encrypt and decrypt
// throw until a matching server hello is accepted.
Json Session::clientHello() {
    HelloSecrets fresh = secrets_();
    privateScalar_ = fresh.privateScalar;
    nonce_ = fresh.nonce;
    publicKey_ = publicKeyFor(privateScalar_);
    handshake_ = Handshake{};
    txCounter_ = rxCounter_ = 0;
    return Json{{"action", "pairing_client_hello"},
                {"version", kVersion},
                {"pairing_auth", "none"},
                {"pairing_policy", "confirm_app"},
                {"mobile_pub", base64url(publicKey_)},
                {"mobile_nonce", base64url(nonce_.bytes())}};
}

void Session::acceptServerHello(const Json& hello) {
    // clientHello fills publicKey_, so an empty one means there is no scalar or nonce to answer
    // with.
    if (publicKey_.empty())
        fail("no client hello sent");
    expectField(hello, "type", "pairing_ready");
    expectField(hello, "version", kVersion);
    expectField(hello, "model", "ostra_link");
    expectField(hello, "pairing_auth", "none");
    expectField(hello, "pairing_auth_epoch", 0);
    expectField(hello, "pairing_policy", "confirm_app");
    const Bytes devicePub = fromBase64url(stringField(hello, "device_pub"));
    const Bytes deviceNonce = fromBase64url(stringField(hello, "device_nonce"));
    // The length is tested first, so byte 0 exists when it is read. This checks the format only;
    // whether the point is on the curve is settled in pkeyFrom.
    if (devicePub.size() != kPublicKeyBytes || devicePub[0] != 0x04)
        fail("device key is not X9.63");
    if (deviceNonce.size() != kNonceBytes)
        fail("device nonce is not 16 bytes");

    // Both sides hash this text, so order, spelling and separators are all part of the protocol.
    // Literal values are those the expectField calls have just enforced. Keys and nonces are
    // encoded anew from their bytes instead of copied from the hello.
    const std::string lines[] = {
        "ostra-link-pairing-v" + std::to_string(kVersion),
        "version=" + std::to_string(kVersion),
        "initiator_role=mobile",
        "responder_role=link",
        "device_id=" + stringField(hello, "device_id"),
        "node_id=" + stringField(hello, "node_id"),
        "mac=" + stringField(hello, "mac"),
        "model=ostra_link",
        "firmware_version=" + stringField(hello, "firmware_version"),
        "selected_cipher_suite=p256-hkdf-sha256-aes-gcm-v1",
        "pairing_auth=none",
        "pairing_auth_epoch=0",
        "pairing_policy=confirm_app",
        "confirm_timeout_seconds=0",
        "mobile_pub=" + base64url(publicKey_),
        "device_pub=" + base64url(devicePub),
        "mobile_nonce=" + base64url(nonce_.bytes()),
        "device_nonce=" + base64url(deviceNonce),
    };
    // Built in a local, so that a failure further down leaves handshake_ unchanged.
    Handshake h;
    for (const auto& line : lines) {
        // Newlines go between lines only; one at the end would change the hash.
        if (!h.transcript.empty())
            h.transcript += '\n';
        h.transcript += line;
    }
    h.transcriptHash = sha256(textBytes(h.transcript));
    if (stringField(hello, "transcript_hash") != base64url(h.transcriptHash))
        fail("transcript hash differs from ours");

    h.ecdhSecret = ecdh(privateScalar_, publicKey_, devicePub);
    // The salt mixes both nonces and the transcript hash, so the master key depends on every
    // transcript line as well as on the ECDH secret.
    h.salt = sha256(concat({&nonce_.bytes(), &deviceNonce, &h.transcriptHash}));
    h.master =
        hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, h.ecdhSecret.bytes(), &h.salt, kRecordLabel, 32);
    // Each direction gets its own key from the master, told apart by the info text alone. Both
    // directions count from 0, so the labels must stay different.
    h.mobileTx =
        hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, h.master.bytes(), nullptr, "mobile->device", 32);
    h.mobileRx =
        hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, h.master.bytes(), nullptr, "device->mobile", 32);
    const Bytes label = textBytes(kSessionIdLabel);
    Bytes idInput = concat({&label, &h.transcriptHash, &h.ecdhSecret.bytes()});
    Bytes digest = sha256(idInput);
    OPENSSL_cleanse(idInput.data(), idInput.size());
    // The id is the first 16 of the digest's 32 bytes. Since the ECDH secret goes into it, a match
    // shows that the device derived the same secret, which the transcript hash alone cannot show.
    h.sessionId.assign(digest.begin(), digest.begin() + 16);
    if (stringField(hello, "session_id") != base64url(h.sessionId))
        fail("session id differs from ours");
    // Secret declares a copy but no move, so its members are copied here and the ones in h are
    // wiped when h goes out of scope.
    handshake_ = std::move(h);
    txCounter_ = rxCounter_ = 0;
}

// Byte 0 is the direction, bytes 1 to 3 stay zero and bytes 4 to 11 hold the counter, highest byte
// first. Direction 1 with counter 258 gives 01 00 00 00 00 00 00 00 00 00 01 02.
Bytes Session::nonceFor(int direction, std::uint64_t counter) {
    Bytes nonce(12, 0);
    nonce[0] = static_cast<std::uint8_t>(direction);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

// Binds a record to its session, direction and position: changing any of them makes the tag fail.
// Direction 0 is phone to device, and any other value is written as d2m.
std::string Session::additionalDataFor(const std::string& sessionIdText, int direction,
                                       std::uint64_t counter) {
    return std::string(kRecordLabel) + "|" + sessionIdText + "|" +
           (direction == 0 ? "m2d" : "d2m") + "|" + std::to_string(counter);
}

Json Session::encrypt(const std::string& plaintext) {
    if (!established())
        fail("no session");
    // The counter advances before sealing, so a call that throws afterwards still uses up its
    // number and no nonce repeats under this key.
    const std::uint64_t counter = txCounter_++;
    Bytes tag;
    const Bytes ciphertext =
        gcm(true, handshake_.mobileTx, nonceFor(0, counter),
            additionalDataFor(sessionIdText(), 0, counter), textBytes(plaintext), tag);
    return Json{{"action", "pairing_encrypted"},
                {"session_id", sessionIdText()},
                {"counter", std::to_string(counter)},
                {"ciphertext", base64url(ciphertext)},
                {"tag", base64url(tag)}};
}

// Accepts only the next record of this session. The envelope checks come first and give specific
// errors; the tag then confirms the same values through the additional data.
std::string Session::decrypt(const Json& envelope) {
    if (!established())
        fail("no session");
    if (!envelope.is_object() || envelope.value("type", Json()) != "pairing_encrypted")
        fail("not a device record");
    if (envelope.value("session_id", Json()) != sessionIdText())
        fail("record of another session");
    const Json counterValue = envelope.value("counter", Json());
    // The counter travels as a decimal string and must equal the expected one exactly, so a
    // repeated or skipped record is refused before any decryption.
    if (!counterValue.is_string() || counterValue.get<std::string>() != std::to_string(rxCounter_))
        fail("record counter out of order");
    Bytes tag = fromBase64url(envelope.value("tag", std::string()));
    // gcm reads kTagBytes from this buffer, so a shorter tag must be stopped here. A missing tag
    // becomes an empty one and ends here too.
    if (tag.size() != kTagBytes)
        fail("bad tag");
    const Bytes ciphertext = fromBase64url(envelope.value("ciphertext", std::string()));
    const Bytes plain = gcm(false, handshake_.mobileRx, nonceFor(1, rxCounter_),
                            additionalDataFor(sessionIdText(), 1, rxCounter_), ciphertext, tag);
    // Advances only after authentication, so a refused record leaves the counter alone and the
    // genuine one with that number can still be opened.
    ++rxCounter_;
    return std::string(plain.begin(), plain.end());
}

}  // namespace SimPhone
