#pragma once

#include "core/json.h"

// The protocol's known-answer vectors (tests/data/pairing-v5.json), one copy
// for the helper's tests and the simulated phone's alike.
const Json& protocolVectors();
