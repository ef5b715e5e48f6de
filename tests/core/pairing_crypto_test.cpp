/*
 * Checks the primitives under the pairing session one by one: key derivation, hashing, record
 * sealing and key agreement. HKDF and SHA-256 are compared with published results, while AES-GCM
 * and ECDH are checked by running both sides against each other. When a session test fails as
 * well, a failure here shows which layer to look at first.
 */
#include <gtest/gtest.h>

#include "core/crypto_helpers.h"
#include "core/pairing_crypto.h"
#include "core_test_support.h"

namespace {

using coretest::unhex;
namespace crypto = KivoPairingCrypto;

// RFC 5869, appendix A, test cases 1 and 3 (SHA-256).
TEST(Hkdf, Rfc5869) {
    const Bytes ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const Bytes salt = unhex("000102030405060708090a0b0c");
    const Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
    const std::string okm =
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
    EXPECT_EQ(KivoCryptoHelpers::hex(crypto::hkdfExtractExpand(ikm, salt, info, 42).bytes()), okm);
    // Expanding the extracted key directly must give the same output, so an error can be placed in
    // either the extract or the expand step.
    const Bytes prk = unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(KivoCryptoHelpers::hex(crypto::hkdfExpand(prk, info, 42).bytes()), okm);

    EXPECT_EQ(
        KivoCryptoHelpers::hex(crypto::hkdfExtractExpand(ikm, Bytes{}, Bytes{}, 42).bytes()),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Nothing is put between the parts: {"a", "bc"} hashes like "abc", and so would {"ab", "c"}.
// Callers that need the borders to count must use parts of fixed length or add separators.
TEST(Sha256, PartsAreConcatenated) {
    EXPECT_EQ(
        KivoCryptoHelpers::hex(crypto::sha256({std::string_view("a"), std::string_view("bc")})),
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256({}), KivoCryptoHelpers::sha256({}));
}

TEST(AesGcm, OpenRefusesAnyChange) {
    const Bytes key(32, 0x42), nonce(12, 0x01);
    const std::string aad = "label|S|d2m|0", text = "{\"a\":1}";
    Bytes ct(text.size());
    const Bytes tag = crypto::aesGcmSeal(key, nonce, aad, text, ct.data());
    std::string out(ct.size(), '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    // The unchanged record must open first. Otherwise the refusals below, which change one input
    // at a time, would prove nothing.
    EXPECT_TRUE(crypto::aesGcmOpen(key, nonce, aad, ct, tag, o));
    EXPECT_EQ(out, text);
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, std::string_view("label|S|m2d|0"), ct, tag, o));
    EXPECT_FALSE(crypto::aesGcmOpen(key, Bytes(12, 0x02), aad, ct, tag, o));
    EXPECT_FALSE(crypto::aesGcmOpen(Bytes(32, 0x43), nonce, aad, ct, tag, o));
    Bytes badTag = tag;
    badTag[15] ^= 1;
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, aad, ct, badTag, o));
    // The 15 bytes left are correct ones, so the refusal is about the length: a shortened tag
    // would be easier to guess.
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, aad, ct, Bytes(tag.begin(), tag.end() - 1), o));
}

TEST(P256, RandomScalarsGiveCompactKeysThatAgree) {
    for (int i = 0; i < 8; ++i) {
        const auto a = crypto::p256KeyPairFromScalar(crypto::randomP256Scalar());
        const auto b = crypto::p256KeyPairFromScalar(crypto::randomP256Scalar());
        const auto aPub = crypto::p256PublicKey(a.publicKey);
        const auto bPub = crypto::p256PublicKey(b.publicKey);
        // Each side joins its own private key with the other's public key, and both must reach the
        // same secret.
        EXPECT_EQ(crypto::ecdh(a.key.get(), bPub.get()), crypto::ecdh(b.key.get(), aPub.get()));
    }
}

}  // namespace
