#include "core/crypto_helpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/output_texts.h"
#include "core/pairing_error.h"

namespace KivoCryptoHelpers {

namespace {

// The kernel's generator, one fresh 64-bit value per byte. Only used if OpenSSL's
// generator fails; without any secure source we stop rather than hand out
// predictable keys.
std::uint8_t systemRandomByte() {
    std::uint64_t value = 0;
    for (;;) {
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value))
            break;
        if (got < 0 && errno != EINTR) {
            std::fputs(KivoTexts::kNoSecureRandom.c_str(), stderr);
            std::abort();
        }
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

Bytes randomBytes(long count) {
    if (count < 0) {
        std::fputs(KivoTexts::kNegativeRandomCount.c_str(), stderr);
        std::abort();
    }
    Bytes bytes(static_cast<size_t>(count), 0);
    // RAND_bytes takes an int: fill large requests in slices.
    constexpr size_t kSlice = 1 << 20;
    bool ok = true;
    for (size_t offset = 0; ok && offset < bytes.size(); offset += kSlice) {
        const size_t length = std::min(kSlice, bytes.size() - offset);
        ok = RAND_bytes(bytes.data() + offset, static_cast<int>(length)) == 1;
    }
    if (!ok) {
        for (auto& byte : bytes) byte = systemRandomByte();
    }
    return bytes;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string randomHex(long count) {
    return hex(randomBytes(count));
}

KivoIdentity generateFreshIdentity() {
    Bytes b = randomBytes(6);
    b[0] = static_cast<std::uint8_t>((b[0] & 0xFC) | 0x02);
    KivoIdentity identity;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0)
            identity.mac += ':';
        identity.mac += hex(Bytes{b[i]});
    }
    identity.nodeId = "brick-" + hex(Bytes{b[3], b[4], b[5]});
    identity.deviceId = "ostra-link:" + identity.mac;
    return identity;
}

Bytes sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
    return digest;
}

std::string sdkTokenFingerprint(const std::string& token) {
    size_t characters = 0;
    for (unsigned char c : token) {
        if ((c & 0xC0) != 0x80)
            ++characters;
    }
    const Bytes digest = sha256(bytesOf(token));
    return std::to_string(characters) + " chars, sha256 " +
           hex(Bytes(digest.begin(), digest.begin() + 4));
}

}  // namespace KivoCryptoHelpers

namespace KivoBase64URL {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint32_t kBad = 0x01000000;

// Two output characters per 12 input bits, as they lie in memory.
struct EncodeTable {
    std::array<std::uint16_t, 4096> pairs{};
    constexpr EncodeTable() {
        for (int v = 0; v < 4096; ++v) {
            pairs[v] =
                static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                           (static_cast<unsigned char>(kAlphabet[v & 63]) << 8));
        }
    }
};
constexpr EncodeTable kEncode;

// For each of the four positions in a group, the character's six bits already
// shifted into place; kBad for anything outside the alphabet.
struct DecodeTable {
    std::array<std::array<std::uint32_t, 256>, 4> at{};
    constexpr DecodeTable() {
        for (auto& position : at) {
            for (auto& v : position) v = kBad;
        }
        for (std::uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(kAlphabet[i]);
            at[0][c] = i << 18;
            at[1][c] = i << 12;
            at[2][c] = i << 6;
            at[3][c] = i;
        }
    }
};
constexpr DecodeTable kDecode;

[[noreturn]] void invalid() {
    throw KivoPairingError("error_pairing_invalid_hello");
}

}  // namespace

std::string encode(const Bytes& bytes) {
    const std::size_t n = bytes.size();
    std::string text((n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1), '\0');
    const std::uint8_t* in = bytes.data();
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        const std::uint16_t pair[2] = {kEncode.pairs[v >> 12], kEncode.pairs[v & 0xFFF]};
        std::memcpy(out, pair, 4);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        const std::uint32_t v =
            (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2) {
            out[2] = kAlphabet[(v >> 6) & 63];
        }
    }
    return text;
}

Bytes decode(const std::string& text, std::size_t maxChars) {
    const std::size_t n = text.size();
    if (n == 0) {
        invalid();
    }
    if (n > maxChars) {
        invalid();
    }
    if (n % 4 == 1) {
        invalid();
    }
    // Anything outside the alphabet ("+", "/", "=" padding, white space) fails.
    Bytes bytes(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* out = bytes.data();
    std::uint32_t bad = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4, out += 3) {
        const std::uint32_t v = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] |
                                kDecode.at[2][in[i + 2]] | kDecode.at[3][in[i + 3]];
        bad |= v;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        // The unused low bits of the last character are ignored.
        const std::uint32_t v = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] |
                                (rest == 3 ? kDecode.at[2][in[i + 2]] : 0);
        bad |= v;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) {
            out[1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    if (bad & kBad) {
        invalid();
    }
    return bytes;
}

Bytes decode(const Json* value, std::size_t maxChars) {
    if (value == nullptr || !value->is_string()) {
        invalid();
    }
    return decode(value->get_ref<const std::string&>(), maxChars);
}

}  // namespace KivoBase64URL
