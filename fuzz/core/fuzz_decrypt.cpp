// Records into a live session. Input starting with "{" is one JSON envelope per
// line; otherwise the rest after the first byte is a plaintext the phone seals
// correctly, so the UTF-8 check and the client-finished logic are reached too.
#include <cstdlib>
#include <string_view>

#include "core/pairing_crypto.h"
#include "core/pairing_error.h"
#include "fuzz_session.h"

namespace {

// The session outlives one input, and a refused record leaves it idle without keys. Replaying the
// fixed hello sets it up again for each input.
KivoPairingSession& liveSession() {
    static KivoPairingSession session = fuzzsupport::makeSession();
    session.handleHello(fuzzsupport::phoneHello());
    return session;
}

// Checks both outcomes of a record: an accepted one moves the receive counter by exactly one, a
// refused one ends the session and drops its keys. Exceptions of other types are not caught, so
// they surface as crashes.
void open(KivoPairingSession& session, const Json& envelope) {
    const std::uint64_t before = session.rxCounter();
    try {
        const std::string text = session.decrypt(envelope);
        if (session.rxCounter() != before + 1)
            std::abort();
        // Parsing without exceptions gives a discarded value for bad JSON. Only the plaintext of
        // the record at counter 0 goes on to handleClientFinished.
        const Json inner = Json::parse(text, nullptr, false);
        if (!inner.is_discarded() && before == 0)
            session.handleClientFinished(inner);
    } catch (const KivoPairingError& error) {
        // handleClientFinished runs inside the same try, so its refusals must carry this status
        // too.
        if (error.status() != "error_pairing_decrypt")
            std::abort();
        if (session.state() != KivoPairingSession::State::idle || session.hasKeys())
            std::abort();
    }
}

// Builds the phone's first record: the counter is 0 in both the authenticated data and the
// envelope, so it fits only a session that has accepted no record yet.
Json sealed(const KivoPairingSession& session, std::string_view text) {
    const std::string aad =
        KivoPairingSession::recordLabel + "|" + session.sessionIdB64() + "|m2d|0";
    // GCM ciphertext is as long as its plaintext; the tag comes back separately.
    Bytes ciphertext(text.size());
    const Bytes tag = KivoPairingCrypto::aesGcmSeal(fuzzsupport::phoneSendingKey(), Bytes(12, 0),
                                                    aad, text, ciphertext.data());
    return Json{{"action", "pairing_encrypted"},
                {"session_id", session.sessionIdB64()},
                {"counter", "0"},
                {"ciphertext", KivoBase64URL::encode(ciphertext)},
                {"tag", KivoBase64URL::encode(tag)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KivoPairingSession& session = liveSession();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty() || input[0] != '{') {
        // The first byte only selects this path: "Xabc" seals "abc", and an empty input seals an
        // empty text.
        open(session, sealed(session, input.empty() ? input : input.substr(1)));
        return 0;
    }
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const Json envelope = Json::parse(input.substr(start, end - start), nullptr, false);
        if (!envelope.is_discarded())
            open(session, envelope);
        // A last line without a newline ends at input.size(), so this steps past the end and stops
        // the loop.
        start = end + 1;
    }
    return 0;
}
