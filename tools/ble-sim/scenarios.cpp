#include "scenarios.h"

#include <functional>
#include <map>

#include "script.h"
#include "served_phone.h"

using SimPhone::Bytes;
using SimPhone::Json;

namespace {

bool provisionScenario(Script& s) {
    auto p = s.phone(1);
    return s.connectAndSubscribe(*p) && s.fullPairing(*p);
}

bool deviceInfoScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    // Unframed, in one value longer than the MTU allows: a long write, which
    // bluetoothd delivers joined as one WriteValue.
    const auto written = p->writeValue(bytesOf(Json{{"action", "get_device_info"}}.dump()));
    if (!written.ok) {
        simFail("the long write of get_device_info failed: " + written.error);
        return false;
    }
    const Answer a = s.receive(*p, nullptr, "get_device_info");
    if (!a.received)
        return false;
    const Json& info = a.inner;
    const bool ok =
        info.value("type", "") == "device_info" && info.value("model", "") == "ostra_link" &&
        info.value("model_id", "") == "kivo-nimbo" &&
        info.value("display_name", "") == "KIVO NIMBO" && info.value("pairing_protocol", 0) == 5 &&
        info.value("network_ready", false) && info.value("node_id", "").rfind("brick-", 0) == 0;
    if (!ok) {
        simFail("unexpected device information");
        return false;
    }
    simSay("device_info node_id=" + info.value("node_id", "") + " mac=" + info.value("mac", ""));
    return s.fullPairing(*p);
}

bool badHelloScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    Json hello = session.clientHello();
    if (!s.checkStrayOffset(*p))
        return false;
    hello["version"] = 6;
    if (!s.send(*p, hello, "a hello of version 6"))
        return false;
    if (!s.expectStatus(*p, nullptr, "error_pairing_invalid_hello", false, "a hello of version 6"))
        return false;
    hello = session.clientHello();
    hello["mobile_pub"] = hello["mobile_pub"].get<std::string>().substr(0, 40);
    if (!s.send(*p, hello, "a hello with a short key"))
        return false;
    if (!s.expectStatus(*p, nullptr, "error_pairing_invalid_hello", false,
                        "a hello with a short key"))
        return false;
    return s.fullPairing(*p);
}

bool replayScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    Json finished;
    if (!s.handshake(*p, session) || !s.confirm(*p, session, &finished))
        return false;
    if (!s.send(*p, finished, "the replayed client finished"))
        return false;
    if (!s.expectStatus(*p, nullptr, "error_pairing_decrypt", false, "the replayed record"))
        return false;
    return s.fullPairing(*p);
}

bool reflectScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    Json confirmed;
    if (!s.handshake(*p, session) || !s.confirm(*p, session, nullptr, &confirmed))
        return false;
    // The helper's own record sent back as if it were ours.
    confirmed["action"] = "pairing_encrypted";
    if (!s.send(*p, confirmed, "the reflected record"))
        return false;
    if (!s.expectStatus(*p, nullptr, "error_pairing_decrypt", false, "the reflected record"))
        return false;
    return s.fullPairing(*p);
}

// A second, bonded phone subscribes and, while the first pairs, writes what is
// not a hello: refused, it gets no answer of its own. Until 5.76 it receives
// the first phone's notifications, which it cannot decrypt.
bool secondCentralScenario(Script& s) {
    auto first = s.phone(1);
    if (!s.connectAndSubscribe(*first))
        return false;
    SimPhone::Session session;
    if (!s.handshake(*first, session))
        return false;
    Phone::Options options = s.settings().phone;
    options.bonded = true;
    auto second = s.phone(2, options);
    if (!s.connectAndSubscribe(*second))
        return false;
    if (!s.send(*second, Json{{"action", "get_device_info"}}, "the second phone's request") ||
        !s.send(*second, Json{{"action", "wifi_scan"}}, "the second phone's scan"))
        return false;
    simSay("second phone's writes acknowledged by bluetoothd");
    if (!s.confirm(*first, session))
        return false;
    const bool overhears = s.bluez().options().generation != FakeBlueZ::Generation::v5_76;
    const auto heard = second->nextMessage(overhears ? s.settings().messageTimeout : 0.5);
    const Json record =
        heard ? Json::parse(textOf(*heard), nullptr, false) : Json(Json::value_t::discarded);
    if (!overhears && heard) {
        simFail("the second phone received a value written for the first");
        return false;
    }
    if (overhears && (!record.is_object() || record.value("type", "") != "pairing_encrypted")) {
        simFail("the second phone did not overhear an encrypted record");
        return false;
    }
    simSay(overhears ? "second phone overheard an encrypted record it cannot read"
                     : "second phone heard nothing of the first phone's pairing");
    second->disconnect();
    return s.checkRead(*first) && s.provision(*first, session);
}

bool disconnectScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    if (!s.handshake(*p, session))
        return false;
    p->disconnect();
    s.loop().pause(1.0);
    if (!s.connectAndSubscribe(*p))
        return false;
    return s.fullPairing(*p);
}

// After a bonded phone's return bluetoothd asks the peripheral nothing: its CCC
// is still on. 5.66 kept the socket; 5.72 closed it, so answers must come as
// changes of Value.
bool checkReturnChannel(Script& s, const Phone& p, int acquiredBefore) {
    if (s.bluez().acquireCalls() != acquiredBefore) {
        simFail("bluetoothd acquired a socket again after the bonded phone came back");
        return false;
    }
    const bool kept = s.bluez().options().generation == FakeBlueZ::Generation::v5_66;
    const int expected = kept ? p.viaSocket() : p.viaValue();
    const int unexpected = kept ? p.viaValue() : p.viaSocket();
    if (expected == 0 || unexpected != 0) {
        simFail("after the return: " + std::to_string(p.viaSocket()) + " values by socket, " +
                std::to_string(p.viaValue()) + " by Value");
        return false;
    }
    simSay(std::string("answers after the return came ") +
           (kept ? "through the kept socket" : "as changes of Value"));
    return true;
}

Phone::Options bondedOptions(const Script& s) {
    Phone::Options options = s.settings().phone;
    options.bonded = true;
    return options;
}

bool bondedReconnectScenario(Script& s) {
    auto p = s.phone(1, bondedOptions(s));
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    if (!s.handshake(*p, session))
        return false;
    const int acquired = s.bluez().acquireCalls();
    p->disconnect();
    s.loop().pause(1.0);
    if (!s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session fresh;
    if (!s.handshake(*p, fresh) || !s.confirm(*p, fresh) || !checkReturnChannel(s, *p, acquired))
        return false;
    return s.checkRead(*p) && s.provision(*p, fresh);
}

bool slowStackScenario(Script& s) {
    // At the smallest MTU the server hello takes more values than the stalled
    // stack holds, whatever the socket's buffer.
    Phone::Options options = s.settings().phone;
    if (!s.settings().mtuGiven)
        options.mtu = 23;
    auto p = s.phone(1, options);
    if (!s.connectAndSubscribe(*p))
        return false;
    p->stall();
    SimPhone::Session session;
    if (!s.send(*p, session.clientHello(), "the client hello"))
        return false;
    s.loop().pause(s.settings().stallSeconds);
    const int held = p->drainStalled();
    const auto early = p->nextMessage(0);
    if (early) {
        simFail("the whole server hello fitted in the stalled stack: nothing was refused");
        return false;
    }
    simSay("stack held " + std::to_string(held) + " values while stalled");
    p->resume();
    const Answer a = s.receive(*p, nullptr, "the client hello");
    if (!a.received)
        return false;
    try {
        session.acceptServerHello(a.inner);
    } catch (const std::exception& e) {
        simFail(std::string("server hello after the stall refused: ") + e.what());
        return false;
    }
    simSay("server hello complete after the stall");
    return s.confirm(*p, session) && s.checkRead(*p) && s.provision(*p, session);
}

Bytes pattern(std::size_t size, int seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed) % 26);
    return out;
}

// Against a peripheral that sends every write straight back as a notification.
bool echoScenario(Script& s, bool stall) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p) || !s.checkStrayOffset(*p))
        return false;
    int seed = 0;
    for (const auto& sizeText : s.settings().echoSizes) {
        const Bytes message = pattern(std::stoul(sizeText), ++seed);
        if (stall)
            p->stall();
        const auto result = p->writeMessage(message);
        if (!result.ok) {
            simFail("echo write failed: " + result.error);
            return false;
        }
        if (stall) {
            s.loop().pause(s.settings().stallSeconds);
            simSay("stack held " + std::to_string(p->drainStalled()) + " values while stalled");
            p->resume();
        }
        const auto back = p->nextMessage(s.settings().messageTimeout);
        if (!back || *back != message) {
            simFail("echo of " + sizeText + " bytes " + (back ? "differs" : "missing"));
            return false;
        }
        simSay("echo of " + sizeText + " bytes intact");
    }
    return s.checkRead(*p);
}

bool echoOnce(Script& s, Phone& p, std::size_t size) {
    const Bytes message = pattern(size, static_cast<int>(size));
    const auto result = p.writeMessage(message);
    const auto back = result.ok ? p.nextMessage(s.settings().messageTimeout) : std::nullopt;
    if (!back || *back != message) {
        simFail("echo of " + std::to_string(size) + " bytes failed " + result.error);
        return false;
    }
    simSay("echo of " + std::to_string(size) + " bytes intact");
    return true;
}

bool echoBondedScenario(Script& s) {
    auto p = s.phone(1, bondedOptions(s));
    if (!s.connectAndSubscribe(*p) || !echoOnce(s, *p, 100))
        return false;
    const int acquired = s.bluez().acquireCalls();
    p->disconnect();
    s.loop().pause(0.5);
    return s.connectAndSubscribe(*p) && echoOnce(s, *p, 100) && checkReturnChannel(s, *p, acquired);
}

// A CCC turned on, off and on before bluetoothd had the first answer.
bool echoSubscribeRaceScenario(Script& s) {
    auto p = s.phone(1);
    p->connect();
    return p->subscribeTwiceInARow() && echoOnce(s, *p, 100);
}

// Each subscribed phone gets its own answers: the second through its own
// socket (5.69 on) or, adopted at its write (5.66), as changes of Value.
bool echoSecondCentralScenario(Script& s) {
    auto first = s.phone(1);
    auto second = s.phone(2);
    if (!s.connectAndSubscribe(*first) || !s.connectAndSubscribe(*second) ||
        !echoOnce(s, *first, 100))
        return false;
    // Until 5.76 each phone overhears the other's echoes.
    const auto forgetOverheard = [](Phone& p) {
        while (p.nextMessage(0)) simSay("phone " + p.path() + " overheard the other's echo");
    };
    forgetOverheard(*second);
    if (!echoOnce(s, *second, 60))
        return false;
    forgetOverheard(*first);
    second->disconnect();
    return echoOnce(s, *first, 100);
}

// From 5.69 a waiting phone's disconnect closes the first socket in the list:
// the first phone's, which stays subscribed and is answered through Value.
bool echoWaitingLeavesScenario(Script& s) {
    auto first = s.phone(1);
    auto second = s.phone(2);
    if (!s.connectAndSubscribe(*first) || !s.connectAndSubscribe(*second) ||
        !echoOnce(s, *first, 100))
        return false;
    second->disconnect();
    s.loop().pause(0.3);
    return echoOnce(s, *first, 100);
}

// Paired without a bond: after its return the phone writes before it
// subscribes, and its answer waits for the subscription.
bool echoPairedReconnectScenario(Script& s) {
    Phone::Options options = s.settings().phone;
    options.paired = true;
    auto p = s.phone(1, options);
    if (!s.connectAndSubscribe(*p) || !echoOnce(s, *p, 100))
        return false;
    p->disconnect();
    s.loop().pause(0.3);
    p->connect();
    const Bytes message = pattern(100, 3);
    if (!p->writeMessage(message).ok || !s.expectSilence(*p, 0.5, "the write before subscribing") ||
        !p->subscribe())
        return false;
    const auto back = p->nextMessage(s.settings().messageTimeout);
    if (!back || *back != message) {
        simFail("the echo that waited for the subscription " +
                std::string(back ? "differs" : "is missing"));
        return false;
    }
    simSay("the echo waited for the subscription");
    return true;
}

// Against a peripheral that never answers: bluetoothd has told the phone
// success already, and nothing else comes.
bool echoUnansweredScenario(Script& s) {
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    const auto result = p->writeValue(bytesOf("{}"));
    if (!result.ok) {
        simFail("an unanswered write ended as " + result.error);
        return false;
    }
    if (p->nextMessage(1.5)) {
        simFail("an answer came from a peripheral that never answers");
        return false;
    }
    simSay("unanswered write acknowledged at once; nothing else reached the phone");
    return true;
}

// After success the phone leaves, and the helper itself withdraws its
// advertisement 1.5 s after "auth_ok", before it leaves the bus.
bool withdrawnAfterSuccess(Script& s, Phone& p) {
    p.disconnect();
    // Where the controller could not advertise while connected, the helper
    // registers again at the disconnect, until its step has run.
    s.loop().pause(1.6);
    const bool gone = s.loop().runUntil([&] { return !s.bluez().holdsAdvertisements(); }, 5);
    if (!gone || s.bluez().advertisementsDroppedWithOwner() > 0) {
        simFail("after the pairing succeeded the advertisement was not withdrawn by the helper");
        return false;
    }
    return s.expectScan(false, "after the pairing succeeded");
}

// A third party scans while the first phone is connected and pairing. Where
// the controller can advertise while connected it sees our service; where it
// cannot, it sees nothing until that phone has gone, and then sees it again.
bool thirdPartyScanScenario(Script& s) {
    const bool can = s.bluez().options().advertiseWhileConnected;
    auto p = s.phone(1);
    if (!s.expectScan(true, "before any phone connects") || !s.connectAndSubscribe(*p))
        return false;
    SimPhone::Session session;
    if (!s.handshake(*p, session) ||
        !s.expectScan(can, "while the first phone is connected and pairing"))
        return false;
    if (!can) {
        p->disconnect();
        if (!s.expectScan(true, "after the first phone disconnected") ||
            !s.connectAndSubscribe(*p) || !s.expectScan(false, "while the phone is back"))
            return false;
        SimPhone::Session fresh;
        return s.handshake(*p, fresh) && s.confirm(*p, fresh) && s.checkRead(*p) &&
               s.provision(*p, fresh) && withdrawnAfterSuccess(s, *p);
    }
    return s.confirm(*p, session) && s.checkRead(*p) && s.provision(*p, session) &&
           withdrawnAfterSuccess(s, *p);
}

// One row per scenario; a scenario in a file of its own (built on script.h)
// adds its row here.
const std::map<std::string, std::function<bool(Script&)>>& scenarios() {
    static const std::map<std::string, std::function<bool(Script&)>> table = {
        {"none", [](Script&) { return true; }},
        {"provision", provisionScenario},
        {"device-info", deviceInfoScenario},
        {"bad-hello", badHelloScenario},
        {"replay", replayScenario},
        {"reflect", reflectScenario},
        {"second-central", secondCentralScenario},
        {"disconnect", disconnectScenario},
        {"third-party-scan", thirdPartyScanScenario},
        {"bonded-reconnect", bondedReconnectScenario},
        {"waiting-phone-leaves", ServedPhoneScenarios::waitingPhoneLeaves},
        {"second-takes-over", ServedPhoneScenarios::secondTakesOver},
        {"first-resumes", ServedPhoneScenarios::firstResumes},
        {"hello-before-subscribe", ServedPhoneScenarios::helloBeforeSubscribe},
        {"subscribe-race", ServedPhoneScenarios::subscribeRace},
        {"paired-reconnect", ServedPhoneScenarios::pairedReconnect},
        {"hello-flood", ServedPhoneScenarios::helloFlood},
        {"slow-stack", slowStackScenario},
        {"echo", [](Script& s) { return echoScenario(s, false); }},
        {"echo-slow", [](Script& s) { return echoScenario(s, true); }},
        {"echo-bonded", echoBondedScenario},
        {"echo-subscribe-race", echoSubscribeRaceScenario},
        {"echo-paired-reconnect", echoPairedReconnectScenario},
        {"echo-unanswered", echoUnansweredScenario},
        {"echo-waiting-leaves", echoWaitingLeavesScenario},
        {"echo-second-central", echoSecondCentralScenario},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& scenarioNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, run] : scenarios()) out.push_back(name);
        return out;
    }();
    return names;
}

bool runScenario(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, const ScenarioSettings& settings) {
    const auto it = scenarios().find(settings.name);
    if (it == scenarios().end())
        return false;
    Script script(loop, bus, bluez, settings);
    try {
        return it->second(script);
    } catch (const std::exception& e) {
        simFail(std::string("scenario stopped: ") + e.what());
        return false;
    }
}
