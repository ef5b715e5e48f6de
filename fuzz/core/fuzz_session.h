#pragma once

#include <cstdint>
#include <string>

#include "core/crypto_helpers.h"
#include "core/pairing_session.h"

// A session with a fixed device key and nonce, answering a fixed phone hello, so
// that inputs can carry records that get past the session id and counter checks.
namespace fuzzsupport {

inline Bytes unhex(const char* text) {
    Bytes out;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0'; p += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

inline KivoPairingSession makeSession() {
    return KivoPairingSession(
        "brick-f0a0cf", "ostra-link:ae:1f:c2:f0:a0:cf", "ae:1f:c2:f0:a0:cf", "0.1.0",
        "kbst_fe0d365f7c344cad48b5e79c3fc2171a18a1ac47", [] {
            return KivoHandshakeEntropy{
                SecureBytes(
                    unhex("6168cbbb66dbb04dbbc1a3f50d36aa56fa29251c111c765f4878ba0564ac179f")),
                SecureBytes(unhex("5e56ed93a2fb13060aaf0a9153ce36f1"))};
        });
}

inline Json phoneHello() {
    return Json{
        {"action", "pairing_client_hello"},
        {"version", 5},
        {"pairing_auth", "none"},
        {"pairing_policy", "confirm_app"},
        {"mobile_pub",
         "BISSUIw3y4GCmM5ts-hl0GJPfvx1mC-x15bhK-DkNuz6WjBn9CCwJCjbSRtsqnvvzQwmki2kmIU_T0X5qhYGhso"},
        {"mobile_nonce", "1LCzf-8Q8ft26BgFTbm9dQ"}};
}

// The phone's sending key for that hello (the session's receiving key).
inline Bytes phoneSendingKey() {
    return unhex("e66c41a0869abed535ba71ecd4832c0616b60d9b62db3c878c3f097bd97b0f5f");
}

}  // namespace fuzzsupport
