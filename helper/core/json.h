#pragma once

#include <nlohmann/json.hpp>

// nlohmann::json keeps object keys sorted and never escapes "/", so dump() is the
// compact sorted form every protocol message uses and dump(2) the pretty form of
// the state files.
using Json = nlohmann::json;
