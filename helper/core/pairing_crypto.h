#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/openssl_raii.h"
#include "core/secure_bytes.h"

// The EVP primitives of the pairing handshake and records. Failures of OpenSSL
// itself throw std::runtime_error; the session turns them into its status codes.
namespace KivoPairingCrypto {

constexpr std::size_t p256ScalarBytes = 32;
constexpr std::size_t p256PointBytes = 65;  // uncompressed X9.63: 04 || X || Y
constexpr std::size_t gcmNonceBytes = 12;
constexpr std::size_t gcmTagBytes = 16;

struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ByteView() = default;
    ByteView(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}
    ByteView(const SecureBytes& b) : data(b.data()), size(b.size()) {}
    ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
    ByteView(std::string_view s)
        : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
};

// SHA-256 over the concatenation of the parts.
Bytes sha256(std::initializer_list<ByteView> parts);

// RFC 5869 with SHA-256.
SecureBytes hkdfExtractExpand(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
SecureBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length);

// A 32-byte random scalar in [1, n - 1].
SecureBytes randomP256Scalar();

// A device key pair from a private scalar, turned into its compact-representable
// twin (public Y the smaller of Y and p - Y, scalar n - d) where needed. Throws
// std::invalid_argument for a scalar outside [1, n - 1].
struct P256KeyPair {
    KivoOpenSSL::Pkey key;
    Bytes publicKey;  // uncompressed X9.63
};
P256KeyPair p256KeyPairFromScalar(ByteView scalar);

// A peer's public key in uncompressed X9.63 form; throws std::invalid_argument
// unless it is a point on the curve.
KivoOpenSSL::Pkey p256PublicKey(ByteView point);

// The raw ECDH secret (the shared point's X coordinate, 32 bytes).
SecureBytes ecdh(EVP_PKEY* own, EVP_PKEY* peer);

// AES-256-GCM with an explicit 12-byte nonce. seal writes ciphertext (same size as
// the plaintext) into out and returns the tag; open returns false on a bad tag.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
bool aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                std::uint8_t* out);

// One AES-256-GCM key kept expanded for a run of records (the key schedule is set
// up once; each record only sets its nonce). The context wipes the key when dropped.
class AesGcmKey {
  public:
    AesGcmKey() = default;
    explicit AesGcmKey(ByteView key);

    explicit operator bool() const { return static_cast<bool>(seal_); }
    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
    bool open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag, std::uint8_t* out);

  private:
    KivoOpenSSL::CipherCtx seal_;
    KivoOpenSSL::CipherCtx open_;
};

}  // namespace KivoPairingCrypto
