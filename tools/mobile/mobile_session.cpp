/*
 * Runs the phone side of a P-256 pairing handshake, then encrypts and decrypts records under the
 * keys it yields. A constructor fixes the key pair and nonce, clientHello publishes both, and
 * acceptServerHello joins them with the device's values into a hashed transcript. That hash and
 * the ECDH secret feed the two record keys and the session id. Until acceptServerHello has
 * succeeded, sealing and opening throw. Each direction has its own key and counter, and the
 * counter enters both the nonce and the additional data, so incoming records open strictly in
 * order.
 */
#include "mobile/mobile_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>

namespace KivoMobile {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so a throw from require halfway through a
// function still releases what was already built.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
    // The clearing variant zeroes the number before release, because the BIGNUM held this way is
    // the private scalar.
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const std::string& what) {
    throw MobileError("mobile role: " + what);
}

void require(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

// Uses OPENSSL_cleanse because a compiler may drop an ordinary memset on memory that is about to
// be discarded.
void wipe(Bytes& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    require(RAND_bytes(out.data(), static_cast<int>(count)) == 1, "random bytes");
    return out;
}

// Joins the parts without separators or lengths, so the result is unambiguous only while callers
// pass parts of fixed size.
Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
    return out;
}

Bytes bytesOfText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The selection tells OpenSSL which key parts the parameters carry: the public point alone, or the
// scalar and point together.
Pkey keyFromParams(const OSSL_PARAM* params, int selection) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    require(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "fromdata init");
    EVP_PKEY* raw = nullptr;
    require(EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) == 1,
            "key from data");
    // EVP_PKEY_fromdata allocates the key, and ownership passes to the smart pointer here.
    return Pkey(raw);
}

Pkey publicKeyFromPoint(const Bytes& point) {
    // An uncompressed point is the byte 0x04 followed by 32 bytes each of X and Y, 65 in all;
    // compressed forms are refused.
    require(point.size() == 65 && point[0] == 0x04, "device key form");
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    require(bld &&
                OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                                0) == 1 &&
                OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                 point.size()) == 1,
            "public params");
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    require(params != nullptr, "public params");
    Pkey key = keyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY);
    // fromdata does not check that the point lies on the curve.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Has to pass before the key reaches ecdh, since multiplying an off-curve point by the private
    // scalar can reveal parts of that scalar.
    require(check && EVP_PKEY_public_check(check.get()) == 1, "device key on curve");
    return key;
}

Pkey keyPairFromScalar(const Bytes& scalar, Bytes& publicOut) {
    require(scalar.size() == 32, "scalar size");
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(scalar.data(), 32, nullptr));
    require(group && priv, "scalar");
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    // With no second point or factor given, this multiplies the curve's generator by the scalar,
    // which gives the matching public point.
    require(
        point && EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) == 1,
        "public point");
    publicOut.assign(65, 0);
    // A zero scalar yields the point at infinity, which encodes as a single byte, so comparing
    // with 65 rejects it.
    require(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                               publicOut.data(), publicOut.size(), nullptr) == 65,
            "public encoding");
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    require(bld &&
                OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                                0) == 1 &&
                OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1 &&
                OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                 publicOut.data(), publicOut.size()) == 1,
            "key pair params");
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    require(params != nullptr, "key pair params");
    return keyFromParams(params.get(), EVP_PKEY_KEYPAIR);
}

Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    require(ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1,
            "ecdh init");
    std::size_t length = 0;
    // The call without a buffer reports only the space needed; the second call writes the secret
    // and updates length to the bytes used, hence the resize.
    require(EVP_PKEY_derive(ctx.get(), nullptr, &length) == 1, "ecdh length");
    Bytes secret(length);
    require(EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1, "ecdh");
    secret.resize(length);
    return secret;
}

// Derives 32 bytes, the size of an AES-256 key. With expandOnly the key is taken as an already
// extracted HKDF key and the extract step is skipped, so those callers pass no salt.
Bytes hkdf(const Bytes& key, const Bytes* salt, const std::string& info, bool expandOnly) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    require(kdf != nullptr, "hkdf fetch");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    require(ctx != nullptr, "hkdf ctx");
    int mode = expandOnly ? EVP_KDF_HKDF_MODE_EXPAND_ONLY : EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    // OSSL_PARAM entries hold pointers rather than copies, so digest and mode must stay alive and
    // in place until EVP_KDF_derive returns.
    std::string digest = "SHA256";
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0));
    params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()));
    if (salt != nullptr) {
        params.push_back(OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt->data()), salt->size()));
    }
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()));
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(32);
    require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) == 1, "hkdf");
    return out;
}

struct Sealed {
    Bytes ciphertext;
    Bytes tag;
};

// The key must hold 32 bytes and the nonce 12, as OpenSSL reads those amounts through bare
// pointers. The ciphertext is as long as the plaintext, and the tag is returned apart from it.
Sealed gcmSeal(const Bytes& key, const Bytes& nonce, const std::string& aad,
               const Bytes& plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // Initialisation takes two steps so that the nonce length is set before the nonce itself is
    // loaded.
    require(ctx &&
                EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1,
            "seal init");
    int length = 0;
    // A null output buffer marks the input as additional data: it is authenticated but not
    // encrypted, and must come before the plaintext.
    require(EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1,
            "seal aad");
    Sealed out;
    out.ciphertext.resize(plaintext.size());
    // An empty plaintext skips this step, yet the tag still covers the additional data.
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &length, plaintext.data(),
                                  static_cast<int>(plaintext.size())) == 1,
                "seal");
    }
    require(EVP_EncryptFinal_ex(ctx.get(), nullptr, &length) == 1, "seal final");
    out.tag.resize(16);
    // The tag exists only once the final call has finished the computation.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) == 1,
            "seal tag");
    return out;
}

Bytes gcmOpen(const Bytes& key, const Bytes& nonce, const std::string& aad, const Bytes& ciphertext,
              const Bytes& tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL will read 16 bytes from the tag pointer, so the length has to be settled first.
    require(tag.size() == 16, "tag size");
    require(ctx &&
                EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1,
            "open init");
    int length = 0;
    require(EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1,
            "open aad");
    // The update below fills this buffer with bytes not yet authenticated; they leave the function
    // only if the final call accepts the tag.
    Bytes plaintext(ciphertext.size());
    if (!ciphertext.empty()) {
        require(EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                                  static_cast<int>(ciphertext.size())) == 1,
                "open");
    }
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(tag.data())) == 1,
            "open tag");
    require(EVP_DecryptFinal_ex(ctx.get(), nullptr, &length) == 1, "record authentication");
    return plaintext;
}

// Returns a reference into the JSON object, valid only while that object lives and the field is
// unchanged.
const std::string& stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        fail(std::string("message lacks ") + key);
    return it->get_ref<const std::string&>();
}

// A character's position is its six-bit value; the terminating zero at index 64 lies outside both
// the encoder's mask and the decoder's search.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Emits six bits at a time and pads the last group with zero bits, without '='. The byte 0xFF
// gives index 63, then its last two bits become 110000, index 48, so the text is "_w". Empty input
// gives empty text.
std::string base64url(const Bytes& bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        // Old bits may shift out of the top harmlessly, since at most 12 are pending at once.
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0)
        out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

Bytes fromBase64url(const std::string& text) {
    // A single character left over after groups of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1)
        fail("base64url length");
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        if (at == nullptr)
            fail("base64url character");
        acc = (acc << 6) | static_cast<std::uint32_t>(at - kAlphabet);
        bits += 6;
        // For "_w" the accumulator reaches 4080 with 12 bits pending; shifting right by 4 restores
        // 255, and the four low bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int length = 0;
    require(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1,
            "sha256");
    return out;
}

// Byte 0 is the direction, bytes 1 to 3 stay zero and bytes 4 to 11 hold the counter in big-endian
// order. Direction 1 with counter 258 gives 01 00 00 00, then six zero bytes, then 01 02. The
// nonce is unique under a key as long as no counter repeats.
Bytes recordNonce(int direction, std::uint64_t counter) {
    Bytes nonce(12, 0);
    nonce[0] = static_cast<std::uint8_t>(direction);
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// Session "abc", direction 0 and counter 7 give "ostra-link ble setup v1|abc|m2d|7". Both ends
// must build identical bytes, or the tag check fails.
std::string recordAdditionalData(const std::string& sessionIdText, int direction,
                                 std::uint64_t counter) {
    return "ostra-link ble setup v1|" + sessionIdText + "|" + (direction == 0 ? "m2d" : "d2m") +
           "|" + std::to_string(counter);
}

// Defined here so the header needs no OpenSSL types; the destructor is in this file too because
// unique_ptr needs the complete type to delete it.
struct MobileSession::Key {
    Pkey pkey;
};

MobileSession::MobileSession() : key_(std::make_unique<Key>()) {
    key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key_->pkey != nullptr, "key generation");
    publicKey_.assign(65, 0);
    std::size_t length = 0;
    require(EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            publicKey_.data(), publicKey_.size(), &length) == 1 &&
                length == 65,
            "public key");
    nonce_ = randomBytes(16);
}

MobileSession::MobileSession(const Bytes& privateScalar, const Bytes& nonce)
    : key_(std::make_unique<Key>()), nonce_(nonce) {
    require(nonce.size() == 16, "nonce size");
    key_->pkey = keyPairFromScalar(privateScalar, publicKey_);
}

// Wipes the secrets only; the transcript, its hash and the salt can be computed from the two hello
// messages.
MobileSession::~MobileSession() {
    wipe(values_.ecdhSecret);
    wipe(values_.master);
    wipe(values_.sendKey);
    wipe(values_.receiveKey);
}

// The version and both pairing strings reappear in the transcript built by acceptServerHello, so
// the two places must change together.
nlohmann::json MobileSession::clientHello() const {
    return {{"action", "pairing_client_hello"},
            {"version", 5},
            {"pairing_auth", "none"},
            {"pairing_policy", "confirm_app"},
            {"mobile_pub", base64url(publicKey_)},
            {"mobile_nonce", base64url(nonce_)}};
}

// Works on local values and stores them last, so a rejected hello leaves any earlier session and
// its counters as they were.
void MobileSession::acceptServerHello(const nlohmann::json& hello) {
    if (!hello.is_object())
        fail("server hello is not an object");
    if (stringField(hello, "type") != "pairing_ready")
        fail("server hello type");
    if (!hello.contains("version") || hello["version"] != 5)
        fail("server hello version");
    const Bytes devicePub = fromBase64url(stringField(hello, "device_pub"));
    const Bytes deviceNonce = fromBase64url(stringField(hello, "device_nonce"));
    if (deviceNonce.size() != 16)
        fail("device nonce size");
    Pkey peer = publicKeyFromPoint(devicePub);

    // The order and spelling of these lines are part of the protocol, because the device hashes
    // the same text. The phone's key and nonce come from its own members, so a hello that answers
    // another phone produces a different hash.
    const std::vector<std::string> lines = {
        "ostra-link-pairing-v5",
        "version=5",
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
        "mobile_nonce=" + base64url(nonce_),
        "device_nonce=" + base64url(deviceNonce),
    };
    HandshakeValues v;
    // Newlines go between lines only; one at the end would change the hash.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            v.transcript += '\n';
        v.transcript += lines[i];
    }
    v.transcriptHash = sha256(bytesOfText(v.transcript));
    if (base64url(v.transcriptHash) != stringField(hello, "transcript_hash"))
        fail("transcript hash differs");

    v.ecdhSecret = ecdh(key_->pkey.get(), peer.get());
    // The order is fixed: 16 + 16 + 32 = 64 bytes go into the salt.
    v.salt = sha256(concat({&nonce_, &deviceNonce, &v.transcriptHash}));
    v.master = hkdf(v.ecdhSecret, &v.salt, "ostra-link ble setup v1", false);
    // Distinct labels turn one master into separate keys, so equal counters in the two directions
    // never share a key.
    v.sendKey = hkdf(v.master, nullptr, "mobile->device", true);
    v.receiveKey = hkdf(v.master, nullptr, "device->mobile", true);
    const Bytes label = bytesOfText("ostra-link session id v1");
    Bytes id = sha256(concat({&label, &v.transcriptHash, &v.ecdhSecret}));
    // Keeps the first 16 of 32 hash bytes, which encode to 22 characters.
    id.resize(16);
    v.sessionId = id;
    v.sessionIdText = base64url(id);
    // The id also depends on the ECDH secret, so a match shows agreement on the secret as well as
    // on the transcript.
    if (v.sessionIdText != stringField(hello, "session_id"))
        fail("session id differs");

    // From here established() is true, as it looks only for a non-empty sendKey.
    values_ = std::move(v);
    sendCounter_ = 0;
    receiveCounter_ = 0;
}

// Sealing different texts with the same counter in one session reuses a GCM nonce, which destroys
// both secrecy and authenticity, so a caller choosing counters must avoid repeats.
nlohmann::json MobileSession::sealWithCounter(const std::string& plaintext,
                                              std::uint64_t counter) const {
    if (!established())
        fail("no session");
    const Sealed sealed =
        gcmSeal(values_.sendKey, recordNonce(0, counter),
                recordAdditionalData(values_.sessionIdText, 0, counter), bytesOfText(plaintext));
    return {{"action", "pairing_encrypted"},
            {"session_id", values_.sessionIdText},
            {"counter", std::to_string(counter)},
            {"ciphertext", base64url(sealed.ciphertext)},
            {"tag", base64url(sealed.tag)}};
}

nlohmann::json MobileSession::seal(const std::string& plaintext) {
    nlohmann::json envelope = sealWithCounter(plaintext, sendCounter_);
    // Advances only after sealing succeeded, so a throw does not use up a number.
    ++sendCounter_;
    return envelope;
}

std::string MobileSession::open(const nlohmann::json& envelope) {
    if (!established())
        fail("no session");
    if (!envelope.is_object() || stringField(envelope, "type") != "pairing_encrypted")
        fail("not a record");
    if (stringField(envelope, "session_id") != values_.sessionIdText)
        fail("record of another session");
    // Compares text, so a repeated or skipped record is refused, and so is "07" when 7 is due.
    if (stringField(envelope, "counter") != std::to_string(receiveCounter_))
        fail("record counter");
    const Bytes plaintext = gcmOpen(values_.receiveKey, recordNonce(1, receiveCounter_),
                                    recordAdditionalData(values_.sessionIdText, 1, receiveCounter_),
                                    fromBase64url(stringField(envelope, "ciphertext")),
                                    fromBase64url(stringField(envelope, "tag")));
    // Moves on only after authentication, so a damaged record leaves the counter alone and the
    // intact one can still be opened.
    ++receiveCounter_;
    return std::string(plaintext.begin(), plaintext.end());
}

}  // namespace KivoMobile
