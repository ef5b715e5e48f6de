#include "core/crypto_helpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
            std::fputs("randomBytes: no secure random source\n", stderr);
            std::abort();
        }
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

Bytes randomBytes(long count) {
    if (count < 0) {
        std::fputs("randomBytes: negative count\n", stderr);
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

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c) {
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
}

[[noreturn]] void invalid() {
    throw KivoPairingError("error_pairing_invalid_hello");
}

}  // namespace

std::string encode(const Bytes& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.push_back(kAlphabet[(v >> 6) & 63]);
        text.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return text;
}

Bytes decode(const std::string& text, std::size_t maxChars) {
    if (text.empty())
        invalid();
    if (text.size() > maxChars)
        invalid();
    if (text.size() % 4 == 1)
        invalid();
    for (char c : text) {
        if (valueOf(c) < 0)
            invalid();
    }
    Bytes bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(valueOf(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    // Whatever is left (2 or 4 bits) are the unused bits of the last character.
    return bytes;
}

Bytes decode(const Json* value, std::size_t maxChars) {
    if (value == nullptr || !value->is_string())
        invalid();
    return decode(value->get_ref<const std::string&>(), maxChars);
}

}  // namespace KivoBase64URL
