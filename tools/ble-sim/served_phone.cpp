#include "served_phone.h"

#include <cstdio>
#include <fstream>
#include <string>

using SimPhone::Json;

namespace ServedPhoneScenarios {

namespace {

bool perPhoneSockets(Script& s) {
    return s.bluez().options().generation != FakeBlueZ::Generation::v5_66;
}

// Confirms, reads TX and provisions: the end of a pairing after its handshake.
bool finishPairing(Script& s, Phone& p, SimPhone::Session& session) {
    return s.confirm(p, session) && s.checkRead(p) && s.provision(p, session);
}

}  // namespace

// A second, unbonded phone subscribes, says nothing and leaves while the first
// pairs. From 5.69 its disconnect also closes the first socket in bluetoothd's
// list, the first phone's, whose CCC stays on: only changes of Value reach it.
bool waitingPhoneLeaves(Script& s) {
    auto first = s.phone(1);
    SimPhone::Session session;
    if (!s.connectAndSubscribe(*first) || !s.handshake(*first, session))
        return false;
    auto second = s.phone(2);
    if (!s.connectAndSubscribe(*second))
        return false;
    second->disconnect();
    simSay("the second phone left without a word");
    s.loop().pause(0.5);
    const int viaValue = first->viaValue();
    if (!finishPairing(s, *first, session))
        return false;
    if (perPhoneSockets(s) && first->viaValue() == viaValue) {
        simFail("the first phone's socket is gone, yet nothing came as a change of Value");
        return false;
    }
    return true;
}

// The first phone says hello and then stays connected and idle (its app in
// the background); a second phone subscribes and pairs.
bool secondTakesOver(Script& s) {
    auto first = s.phone(1);
    SimPhone::Session idle;
    if (!s.connectAndSubscribe(*first) || !s.handshake(*first, idle))
        return false;
    simSay("the first phone stays connected and idle");
    auto second = s.phone(2);
    return s.connectAndSubscribe(*second) && s.fullPairing(*second);
}

// A second phone takes over and leaves; the first, still subscribed with no
// new call to come, starts again with a hello and pairs.
bool firstResumes(Script& s) {
    auto first = s.phone(1);
    SimPhone::Session early;
    if (!s.connectAndSubscribe(*first) || !s.handshake(*first, early))
        return false;
    auto second = s.phone(2);
    SimPhone::Session other;
    if (!s.connectAndSubscribe(*second) || !s.handshake(*second, other))
        return false;
    second->disconnect();
    simSay("the second phone left after its hello");
    s.loop().pause(0.5);
    // Until 5.76 the first overheard the second's answers: old news now.
    int overheard = 0;
    while (first->nextMessage(0)) ++overheard;
    simSay("the first phone overheard " + std::to_string(overheard) + " messages");
    return s.fullPairing(*first);
}

// The phone writes its hello before it turns notifications on: the server
// hello waits for it.
bool helloBeforeSubscribe(Script& s) {
    auto p = s.phone(1);
    p->connect();
    SimPhone::Session session;
    if (!s.send(*p, session.clientHello(), "the client hello before subscribing") ||
        !s.expectSilence(*p, 0.5, "the hello before subscribing") || !p->subscribe())
        return false;
    return s.acceptServerHello(*p, session) && finishPairing(s, *p, session);
}

// The phone turns notifications on, off and on again before bluetoothd had
// the first answer: from 5.69 bluetoothd reads the first socket only.
bool subscribeRace(Script& s) {
    auto p = s.phone(1);
    p->connect();
    return p->subscribeTwiceInARow() && s.fullPairing(*p);
}

// Paired without a bond: bluetoothd keeps nothing of the phone across its
// disconnect, so when it comes back its hello waits for its subscription.
bool pairedReconnect(Script& s) {
    Phone::Options options = s.settings().phone;
    options.paired = true;
    auto p = s.phone(1, options);
    SimPhone::Session first;
    if (!s.connectAndSubscribe(*p) || !s.handshake(*p, first))
        return false;
    p->disconnect();
    s.loop().pause(0.5);
    p->connect();
    SimPhone::Session session;
    if (!s.send(*p, session.clientHello(), "the hello after coming back") ||
        !s.expectSilence(*p, 0.5, "the hello before subscribing") || !p->subscribe())
        return false;
    return s.acceptServerHello(*p, session) && finishPairing(s, *p, session);
}

namespace {

// Resident memory of a process in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1)
            return kib;
    }
    return -1;
}

// A read is answered after every write sent before it: the helper has caught up.
bool caughtUp(Phone& p) {
    if (p.readTX())
        return true;
    simFail("the helper did not answer a read");
    return false;
}

}  // namespace

// A subscribed phone stops taking notifications and keeps saying hello: the
// helper must not grow. Afterwards the phone comes back and pairs.
bool helloFlood(Script& s) {
    const ScenarioSettings& settings = s.settings();
    if (!s.loop().hasChild()) {
        simFail("the flood measures the command under test: give one");
        return false;
    }
    auto p = s.phone(1);
    if (!s.connectAndSubscribe(*p))
        return false;
    p->stall();
    const std::string hello = SimPhone::Session().clientHello().dump();
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!p->writeMessage(bytesOf(hello)).ok) {
                simFail("a hello of the flood could not be written");
                return false;
            }
            if ((i + 1) % 100 == 0 && !caughtUp(*p))
                return false;
        }
        return caughtUp(*p);
    };
    const long before = residentKiB(s.loop().childPid());
    if (!send(settings.floodHellos))
        return false;
    const long after = residentKiB(s.loop().childPid());
    simSay("helper resident memory " + std::to_string(before) + " KiB before and " +
           std::to_string(after) + " KiB after " + std::to_string(settings.floodHellos) +
           " hellos on a stalled link");
    if (before < 0 || after < 0) {
        simFail("cannot read the helper's resident memory");
        return false;
    }
    if (settings.floodGrowthKiB >= 0 && after - before > settings.floodGrowthKiB) {
        simFail("the helper grew by " + std::to_string(after - before) + " KiB");
        return false;
    }
    p->resume();
    p->disconnect();
    s.loop().pause(0.5);
    return s.connectAndSubscribe(*p) && s.fullPairing(*p);
}

}  // namespace ServedPhoneScenarios
