// Arbitrary JSON into handleHello: only KivoPairingError may come out, and a
// refused hello leaves the session idle or untouched.
#include <cstdlib>

#include "core/pairing_error.h"
#include "fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json payload = Json::parse(data, data + size, nullptr, false);
    if (payload.is_discarded())
        return 0;
    static KivoPairingSession session = fuzzsupport::makeSession();
    session.reset();
    try {
        const Json hello = session.handleHello(payload);
        if (session.state() != KivoPairingSession::State::waitClientFinished ||
            hello.at("session_id") != session.sessionIdB64()) {
            std::abort();
        }
    } catch (const KivoPairingError& error) {
        if (error.status() != "error_pairing_invalid_hello")
            std::abort();
        if (session.state() != KivoPairingSession::State::idle || session.hasKeys())
            std::abort();
    }
    return 0;
}
