#include "core/pairing_crypto.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace KivoPairingCrypto {
namespace {

using namespace KivoOpenSSL;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(what);
}

// Fetched once: every hello and record would otherwise look them up again.
const EVP_MD* sha256Md() {
    static const Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md)
        fail("SHA256 unavailable");
    return md.get();
}

EVP_KDF* hkdf() {
    static const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        fail("HKDF unavailable");
    return kdf.get();
}

const EVP_CIPHER* aes256gcm() {
    static const Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher)
        fail("AES-256-GCM unavailable");
    return cipher.get();
}

struct Curve {
    EcGroup group;
    Bn p;
    const BIGNUM* order = nullptr;
};

const Curve& p256() {
    static const Curve curve = [] {
        Curve c;
        c.group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
        if (!c.group)
            fail("P-256 unavailable");
        c.p.reset(BN_new());
        if (!c.p || EC_GROUP_get_curve(c.group.get(), c.p.get(), nullptr, nullptr, nullptr) != 1) {
            fail("P-256 field");
        }
        c.order = EC_GROUP_get0_order(c.group.get());
        return c;
    }();
    return curve;
}

OSSL_PARAM octets(const char* key, ByteView v);

// A key holding only the P-256 group, to copy parameters from.
EVP_PKEY* p256Parameters() {
    static const Pkey parameters = [] {
        char group[] = "P-256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_end(),
        };
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
            fail("P-256 parameters");
        }
        return Pkey(raw);
    }();
    return parameters.get();
}

OSSL_PARAM octets(const char* key, ByteView v) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<std::uint8_t*>(v.data), v.size);
}

SecureBytes hkdfDerive(int mode, ByteView key, const ByteView* salt, ByteView info,
                       std::size_t length) {
    KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx)
        fail("HKDF context");
    char digest[] = "SHA256";
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
    // An empty salt is HKDF's default (zeros); OpenSSL refuses empty octet parameters.
    if (salt != nullptr && salt->size > 0)
        params[n++] = octets(OSSL_KDF_PARAM_SALT, *salt);
    if (info.size > 0)
        params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    SecureBytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        fail("HKDF");
    return out;
}

int intSize(std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX))
        fail("input too large");
    return static_cast<int>(size);
}

}  // namespace

Bytes sha256(std::initializer_list<ByteView> parts) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr) != 1)
        fail("SHA256 init");
    for (const ByteView& part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data, part.size) != 1)
            fail("SHA256 update");
    }
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 32) {
        fail("SHA256 final");
    }
    return digest;
}

SecureBytes hkdfExtractExpand(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    return hkdfDerive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, &salt, info, length);
}

SecureBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
    return hkdfDerive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, nullptr, info, length);
}

SecureBytes randomP256Scalar() {
    Bn d(BN_secure_new());
    if (!d)
        fail("scalar");
    do {
        if (BN_priv_rand_range(d.get(), p256().order) != 1)
            fail("random scalar");
    } while (BN_is_zero(d.get()));
    SecureBytes out(p256ScalarBytes);
    if (BN_bn2binpad(d.get(), out.data(), intSize(out.size())) < 0)
        fail("scalar");
    return out;
}

P256KeyPair p256KeyPairFromScalar(ByteView scalar) {
    const Curve& curve = p256();
    if (scalar.size != p256ScalarBytes)
        throw std::invalid_argument("scalar size");
    Bn d(BN_secure_new());
    if (!d || BN_bin2bn(scalar.data, intSize(scalar.size), d.get()) == nullptr)
        fail("scalar");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.order) >= 0) {
        throw std::invalid_argument("scalar out of range");
    }
    BnCtx bnCtx(BN_CTX_secure_new());
    EcPoint q(EC_POINT_new(curve.group.get()));
    Bn x(BN_new()), y(BN_new()), negY(BN_new());
    if (!bnCtx || !q || !x || !y || !negY)
        fail("P-256 allocation");
    if (EC_POINT_mul(curve.group.get(), q.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(curve.group.get(), q.get(), x.get(), y.get(),
                                        bnCtx.get()) != 1 ||
        BN_sub(negY.get(), curve.p.get(), y.get()) != 1) {
        fail("P-256 public key");
    }
    // The twin key (n - d, -Q) has the same X; take the one whose Y is smaller.
    if (BN_cmp(y.get(), negY.get()) > 0) {
        if (BN_sub(d.get(), curve.order, d.get()) != 1)
            fail("P-256 negate");
        std::swap(y, negY);
    }

    P256KeyPair pair;
    pair.publicKey.assign(p256PointBytes, 0);
    pair.publicKey[0] = 0x04;
    if (BN_bn2binpad(x.get(), pair.publicKey.data() + 1, 32) < 0 ||
        BN_bn2binpad(y.get(), pair.publicKey.data() + 33, 32) < 0) {
        fail("P-256 encode");
    }
    // Integer parameters are native-endian.
    SecureBytes native(p256ScalarBytes);
    if (BN_bn2nativepad(d.get(), native.data(), intSize(native.size())) < 0)
        fail("scalar");

    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
        octets(OSSL_PKEY_PARAM_PUB_KEY, pair.publicKey),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        fail("P-256 key pair");
    }
    pair.key.reset(key);
    return pair;
}

Pkey p256PublicKey(ByteView point) {
    if (point.size != p256PointBytes || point.data[0] != 0x04) {
        throw std::invalid_argument("not an uncompressed point");
    }
    // Copying the group from a ready key is far cheaper than building it by name.
    // Decoding the point checks that it lies on the curve (P-256 has cofactor 1,
    // so that is the whole check; the point at infinity has no 65-byte form).
    Pkey key(EVP_PKEY_new());
    if (!key || EVP_PKEY_copy_parameters(key.get(), p256Parameters()) != 1) {
        fail("P-256 key");
    }
    if (EVP_PKEY_set1_encoded_public_key(key.get(), point.data, point.size) != 1) {
        throw std::invalid_argument("not a P-256 point");
    }
    return key;
}

SecureBytes ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    // The peer was checked when it was parsed (p256PublicKey).
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1) {
        fail("ECDH init");
    }
    std::size_t length = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != 32)
        fail("ECDH size");
    SecureBytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != 32)
        fail("ECDH");
    return secret;
}

namespace {

Bytes sealWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad, ByteView plaintext,
               std::uint8_t* out) {
    int length = 0;
    if (nonce.size != gcmNonceBytes ||
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data, nullptr) != 1 ||
        (aad.size > 0 &&
         EVP_EncryptUpdate(ctx, nullptr, &length, aad.data, intSize(aad.size)) != 1) ||
        (plaintext.size > 0 &&
         EVP_EncryptUpdate(ctx, out, &length, plaintext.data, intSize(plaintext.size)) != 1) ||
        EVP_EncryptFinal_ex(ctx, out + plaintext.size, &length) != 1) {
        fail("AES-GCM seal");
    }
    Bytes tag(gcmTagBytes);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) !=
        1) {
        fail("AES-GCM tag");
    }
    return tag;
}

bool openWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
              std::uint8_t* out) {
    if (nonce.size != gcmNonceBytes || tag.size != gcmTagBytes)
        return false;
    int length = 0;
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data, nullptr) != 1 ||
        (aad.size > 0 &&
         EVP_DecryptUpdate(ctx, nullptr, &length, aad.data, intSize(aad.size)) != 1) ||
        (ciphertext.size > 0 &&
         EVP_DecryptUpdate(ctx, out, &length, ciphertext.data, intSize(ciphertext.size)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size),
                            const_cast<std::uint8_t*>(tag.data)) != 1) {
        fail("AES-GCM open");
    }
    return EVP_DecryptFinal_ex(ctx, out + ciphertext.size, &length) == 1;
}

CipherCtx keyedContext(ByteView key, bool sealing) {
    if (key.size != 32)
        fail("AES-GCM key size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("AES-GCM context");
    const int ok = sealing
                       ? EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data, nullptr, nullptr)
                       : EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data, nullptr, nullptr);
    if (ok != 1)
        fail("AES-GCM key");
    return ctx;
}

}  // namespace

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                 std::uint8_t* out) {
    const CipherCtx ctx = keyedContext(key, true);
    return sealWith(ctx.get(), nonce, aad, plaintext, out);
}

bool aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                std::uint8_t* out) {
    if (key.size != 32)
        return false;
    const CipherCtx ctx = keyedContext(key, false);
    return openWith(ctx.get(), nonce, aad, ciphertext, tag, out);
}

AesGcmKey::AesGcmKey(ByteView key)
    : seal_(keyedContext(key, true)), open_(keyedContext(key, false)) {}

Bytes AesGcmKey::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) {
    if (!seal_)
        fail("AES-GCM without key");
    return sealWith(seal_.get(), nonce, aad, plaintext, out);
}

bool AesGcmKey::open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                     std::uint8_t* out) {
    if (!open_)
        return false;
    return openWith(open_.get(), nonce, aad, ciphertext, tag, out);
}

}  // namespace KivoPairingCrypto
