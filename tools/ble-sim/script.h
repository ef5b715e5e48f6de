#pragma once

#include <memory>
#include <string>

#include "fake_bluez.h"
#include "phone.h"
#include "phone_protocol.h"
#include "scenarios.h"
#include "sim_loop.h"

// What a scenario script builds on: phones, and the steps of a pairing from
// the phone's side, each reporting what it sees as "ble-sim: " lines. Scenarios
// live in files of their own and add their rows to the table in scenarios.cpp.

SimPhone::Bytes bytesOf(const std::string& text);
std::string textOf(const SimPhone::Bytes& bytes);

// One answer of the helper as the phone understands it.
struct Answer {
    bool received = false;
    bool encrypted = false;
    std::string status;       // a status code (bare or inside a status record)
    SimPhone::Json envelope;  // the record as it came, when encrypted
    SimPhone::Json inner;     // its decrypted content
};

class Script {
  public:
    using Json = SimPhone::Json;

    Script(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, const ScenarioSettings& settings)
        : loop_(loop), bus_(bus), bluez_(bluez), s_(settings) {}

    std::unique_ptr<Phone> phone(int number, Phone::Options options);
    std::unique_ptr<Phone> phone(int number) { return phone(number, s_.phone); }

    bool connectAndSubscribe(Phone& p);
    bool send(Phone& p, const Json& message, const char* what);
    bool sendEncrypted(Phone& p, SimPhone::Session& session, const Json& inner, const char* what);
    Answer receive(Phone& p, SimPhone::Session* session, const char* what);
    bool expectStatus(Phone& p, SimPhone::Session* session, const std::string& expected,
                      bool encrypted, const char* what);
    bool handshake(Phone& p, SimPhone::Session& session);
    // The second half of a handshake: the server hello, checked and taken.
    bool acceptServerHello(Phone& p, SimPhone::Session& session);
    // No message reaches the phone within seconds.
    bool expectSilence(Phone& p, double seconds, const char* what);
    bool confirm(Phone& p, SimPhone::Session& session, Json* envelopeSent = nullptr,
                 Json* answerEnvelope = nullptr);
    bool provision(Phone& p, SimPhone::Session& session);

    // A read returns the last notification from its offset; one byte past its
    // end is an invalid offset.
    bool checkRead(Phone& p);

    // A lone write that continues nothing: bluetoothd acknowledges it to the
    // phone at once, so whatever the peripheral makes of it stays there.
    bool checkStrayOffset(Phone& p);
    bool fullPairing(Phone& p);

    // What a third party scanning now sees: our service on the air or not.
    // Seen is waited for; unseen must hold for a while, so that an
    // advertisement on its way cannot slip by.
    bool expectScan(bool seen, const std::string& when);

    SimLoop& loop() { return loop_; }
    FakeBlueZ& bluez() { return bluez_; }
    const ScenarioSettings& settings() const { return s_; }

  private:
    SimLoop& loop_;
    sd_bus* bus_;
    FakeBlueZ& bluez_;
    const ScenarioSettings& s_;
};
