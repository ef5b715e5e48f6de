#pragma once

#include "script.h"

// Who is served when several phones are in reach, answers that wait for their
// phone, bluetoothd's repeated acquire, and a phone that floods a stalled link.
namespace ServedPhoneScenarios {

bool waitingPhoneLeaves(Script& s);
bool secondTakesOver(Script& s);
bool firstResumes(Script& s);
bool helloBeforeSubscribe(Script& s);
bool subscribeRace(Script& s);
bool pairedReconnect(Script& s);
bool helloFlood(Script& s);

}  // namespace ServedPhoneScenarios
