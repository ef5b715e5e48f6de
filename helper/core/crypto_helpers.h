#pragma once

#include <string>

#include "core/bytes.h"
#include "core/json.h"

struct KivoIdentity {
    std::string mac;       // six lower-case hex pairs joined by ":", locally administered unicast
    std::string nodeId;    // "brick-" + the last three MAC bytes in hex
    std::string deviceId;  // "ostra-link:" + mac
    bool operator==(const KivoIdentity&) const = default;
};

namespace KivoCryptoHelpers {

// count bytes from the system's secure generator; a negative count is fatal.
Bytes randomBytes(long count);
// 2 * count lower-case hex digits.
std::string randomHex(long count);
std::string hex(const Bytes& bytes);
KivoIdentity generateFreshIdentity();
// Length and the first four bytes of the token's SHA-256; never the token itself.
std::string sdkTokenFingerprint(const std::string& token);
Bytes sha256(const Bytes& data);

}  // namespace KivoCryptoHelpers

namespace KivoBase64URL {

// Unpadded base64url.
std::string encode(const Bytes& bytes);
// Throws KivoPairingError("error_pairing_invalid_hello") for anything but a
// non-empty string of at most maxChars base64url characters. Unused bits in the
// last character are ignored.
Bytes decode(const Json* value, std::size_t maxChars = 4096);
Bytes decode(const std::string& text, std::size_t maxChars = 4096);

}  // namespace KivoBase64URL
