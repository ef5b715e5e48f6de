/*
 * Plays the phone's side of a pairing as steps that return false when they fail, so scenarios can
 * chain them with && and stop at the first one that does. JSON goes out through send, directly or
 * encrypted by a session, and answers come back through receive, which sorts them into an Answer
 * for the calling step to judge. A pairing runs handshake, confirm and provision in that order on
 * one session, because receive turns down encrypted answers until the session is established. The
 * steps share no state of their own: progress lives in the Phone and the session the caller passes
 * in.
 */
#include "script.h"

using SimPhone::Bytes;
using SimPhone::Json;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<Phone> Script::phone(int number, Phone::Options options) {
    return std::make_unique<Phone>(loop_, bus_, bluez_, number, options);
}

bool Script::connectAndSubscribe(Phone& p) {
    p.connect();
    return p.subscribe();
}

// Only writes; the answer, if one is due, has to be fetched with receive. A failed write is
// already reported here, so callers need only pass the false on.
bool Script::send(Phone& p, const Json& message, const char* what) {
    const auto result = p.writeMessage(bytesOf(message.dump()));
    if (!result.ok)
        simFail(std::string("writing ") + what + " failed: " + result.error);
    return result.ok;
}

bool Script::sendEncrypted(Phone& p, SimPhone::Session& session, const Json& inner,
                           const char* what) {
    return send(p, session.encrypt(inner.dump()), what);
}

// Sorts an answer into three shapes: bare text fills status alone, a plain record fills inner, and
// an encrypted one fills envelope and the decrypted inner. On a timeout, a missing session or a
// failed decryption it reports the failure and leaves received false, so callers return without
// reporting it again.
Answer Script::receive(Phone& p, SimPhone::Session* session, const char* what) {
    Answer a;
    const auto message = p.nextMessage(s_.messageTimeout);
    if (!message) {
        simFail(std::string("no answer to ") + what);
        return a;
    }
    a.received = true;
    // With exceptions turned off, text that is not JSON yields a discarded value instead of a
    // throw. A bare auth_ok therefore fails the object test below and is kept as a status.
    const Json parsed = Json::parse(textOf(*message), nullptr, false);
    if (!parsed.is_object()) {
        a.status = textOf(*message);  // a bare status text
        return a;
    }
    a.inner = parsed;
    if (parsed.value("type", "") == "pairing_encrypted") {
        a.encrypted = true;
        a.envelope = parsed;
        // Callers pass a null session while no keys exist yet, as acceptServerHello does; an
        // encrypted answer at that point is a failure.
        if (!session || !session->established()) {
            simFail("an encrypted answer without a session");
            a.received = false;
            return a;
        }
        // This parse does throw, so decrypted text that is not JSON ends in the same handler as a
        // failed decryption.
        try {
            a.inner = Json::parse(session->decrypt(parsed));
        } catch (const std::exception& e) {
            simFail(std::string("cannot decrypt the answer to ") + what + ": " + e.what());
            a.received = false;
            return a;
        }
    }
    // Decrypted content may be valid JSON without being an object, and value() throws on anything
    // else. Records of other types, such as pairing_ready, leave status empty.
    if (a.inner.is_object() && a.inner.value("type", "") == "status")
        a.status = a.inner.value("status", "");
    return a;
}

// The && keeps a failed write from being followed by a full timeout spent waiting for a server
// hello.
bool Script::handshake(Phone& p, SimPhone::Session& session) {
    return send(p, session.clientHello(), "the client hello") && acceptServerHello(p, session);
}

// The message that breaks the silence is taken from the phone, so a later receive will not see it;
// the report shows at most its first 60 characters.
bool Script::expectSilence(Phone& p, double seconds, const char* what) {
    if (const auto message = p.nextMessage(seconds)) {
        simFail(std::string("an answer came to ") + what + ": " + textOf(*message).substr(0, 60));
        return false;
    }
    simSay(std::string("no answer to ") + what);
    return true;
}

// Kept apart from handshake so that a scenario can put steps between the hello and its answer, for
// example subscribing only after the hello was written.
bool Script::acceptServerHello(Phone& p, SimPhone::Session& session) {
    const Answer a = receive(p, nullptr, "the client hello");
    if (!a.received)
        return false;
    if (a.inner.value("type", "") != "pairing_ready") {
        simFail("expected the server hello, got " + (a.status.empty() ? a.inner.dump() : a.status));
        return false;
    }
    try {
        session.acceptServerHello(a.inner);
    } catch (const std::exception& e) {
        simFail(std::string("server hello refused: ") + e.what());
        return false;
    }
    simSay("server hello node_id=" + a.inner.value("node_id", "") +
           " verified; session established");
    return true;
}

bool Script::provision(Phone& p, SimPhone::Session& session) {
    const ProvisionRequest& r = s_.provision;
    Json request{{"action", "provision_v2"},
                 {"access_token", r.accessToken},
                 {"refresh_token", r.refreshToken},
                 {"token_type", r.tokenType},
                 {"ssid", r.ssid},
                 {"password", r.password},
                 {"api_url", r.apiURL},
                 {"api_url_v2", r.apiURLv2},
                 {"noise_host", r.noiseHost},
                 {"username", r.username}};
    // An empty preferredVM leaves the key out altogether, while the other fields are sent even
    // when empty, as the password is by default.
    if (!r.preferredVM.empty())
        request["preferred_vm_id"] = r.preferredVM;
    if (!sendEncrypted(p, session, request, "provision_v2"))
        return false;
    // These three outcomes must be preceded by wifi_connecting and wifi_connected; any other
    // expected status must be the very first answer. With auth_failed that makes three receives,
    // each with its own messageTimeout, so up to 30 seconds at the default of 10.
    const bool verified = r.expectStatus == "auth_ok" || r.expectStatus == "auth_failed" ||
                          r.expectStatus == "error_storage";
    if (verified) {
        if (!expectStatus(p, &session, "wifi_connecting", true, "provision_v2"))
            return false;
        if (!expectStatus(p, &session, "wifi_connected", true, "provision_v2"))
            return false;
    }
    return expectStatus(p, &session, r.expectStatus, true, "provision_v2");
}

// Needs a notification to have arrived before, and none may arrive between the first read and the
// comparison.
bool Script::checkRead(Phone& p) {
    const auto value = p.readTX();
    if (!value || *value != p.lastNotification()) {
        simFail("reading TX did not return the last notification");
        return false;
    }
    // The offset equal to the length is still valid and gives an empty value; one more is an
    // error. For a 20-byte notification, offset 20 must return nothing and offset 21
    // InvalidOffset.
    const int size = static_cast<int>(value->size());
    const auto tail = p.readTX(size);
    std::string error;
    const auto beyond = p.readTX(size + 1, &error);
    if (!tail || !tail->empty() || beyond || error != "org.bluez.Error.InvalidOffset") {
        simFail("reads at the end of TX and beyond it were not answered as expected");
        return false;
    }
    simSay("TX read returns the last notification (" + std::to_string(size) +
           " bytes); beyond it " + error);
    return true;
}

bool Script::checkStrayOffset(Phone& p) {
    const auto result = p.writeValue(bytesOf("{}"), 5);
    if (!result.ok) {
        simFail("a write at offset 5 was answered with " + result.error +
                ", which bluetoothd never passes on for RX");
        return false;
    }
    simSay("write at offset 5 acknowledged by bluetoothd");
    return true;
}

// Each call starts with a fresh session, so a phone that already went through a handshake can pair
// again from the hello.
bool Script::fullPairing(Phone& p) {
    SimPhone::Session session;
    // Read TX while the helper surely runs: after auth_ok it soon leaves.
    return handshake(p, session) && confirm(p, session) && checkRead(p) && provision(p, session);
}

// The form of the answer counts as much as its code: a plain auth_ok fails when an encrypted one
// is expected, and the other way round.
bool Script::expectStatus(Phone& p, SimPhone::Session* session, const std::string& expected,
                          bool encrypted, const char* what) {
    const Answer a = receive(p, session, what);
    if (!a.received)
        return false;
    simSay(std::string("status ") + (a.encrypted ? "(encrypted) " : "(plain) ") + a.status);
    if (a.status != expected || a.encrypted != encrypted) {
        simFail(std::string("expected ") + (encrypted ? "encrypted " : "plain ") + expected +
                " for " + what);
        return false;
    }
    return true;
}

// The optional pointers hand the raw envelopes to a caller that wants to use them again.
// envelopeSent is filled before the write and answerEnvelope before the status is judged, so
// either may be set although the result is false.
bool Script::confirm(Phone& p, SimPhone::Session& session, Json* envelopeSent,
                     Json* answerEnvelope) {
    const Json finished = session.encrypt(Json{{"action", "pairing_client_finished"}}.dump());
    if (envelopeSent)
        *envelopeSent = finished;
    if (!send(p, finished, "the client finished"))
        return false;
    const Answer a = receive(p, &session, "the client finished");
    if (!a.received)
        return false;
    if (answerEnvelope)
        *answerEnvelope = a.envelope;
    if (!a.encrypted || a.status != "pairing_confirmed") {
        simFail("expected encrypted pairing_confirmed, got " + a.status);
        return false;
    }
    // A missing sdk_token is only reported; it does not fail the step.
    simSay(std::string("status (encrypted) pairing_confirmed, sdk_token ") +
           (a.inner.contains("sdk_token") ? "present" : "absent"));
    return true;
}

namespace {

bool onAirWithOurService(const FakeBlueZ& bluez) {
    for (const auto& adv : bluez.scan()) {
        for (const auto& uuid : adv.serviceUUIDs) {
            if (uuid == SimUUIDs::service)
                return true;
        }
    }
    return false;
}

}  // namespace

// The two cases spend time differently: a wanted advertisement ends the wait as soon as it shows
// up, within 5 seconds, while a passing check for absence takes the whole second.
bool Script::expectScan(bool seen, const std::string& when) {
    constexpr double kSeenWithin = 5;
    constexpr double kUnseenFor = 1;
    if (seen) {
        if (!loop_.runUntil([&] { return onAirWithOurService(bluez_); }, kSeenWithin)) {
            simFail("a third party scanning " + when + " sees no advertisement of our service");
            return false;
        }
        const auto ads = bluez_.scan();
        simSay("a third party scanning " + when + " sees " + ads.front().localName +
               " with service " + SimUUIDs::service);
        return true;
    }
    // The condition is the unwanted event here, so a true result from runUntil means failure.
    const bool appeared = loop_.runUntil([&] { return onAirWithOurService(bluez_); }, kUnseenFor);
    if (appeared) {
        simFail("a third party scanning " + when + " sees our advertisement");
        return false;
    }
    simSay("a third party scanning " + when + " sees no advertisement of ours");
    return true;
}
