#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

// nlohmann::json keeps object keys sorted and never escapes "/", so dump() is the
// compact sorted form every protocol message uses and dump(2) the pretty form of
// the state files.
using Json = nlohmann::json;

namespace KivoJson {

// Deepest nesting accepted from a server or a phone. Our own documents are at
// most four levels deep; anything far deeper is an attempt to exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

// Parses text, or answers a discarded value (is_discarded()) when it is not JSON
// or nests deeper than maxDepth. Never throws for bad input.
Json parseLimited(std::string_view text, std::size_t maxDepth = kMaxDepth);

// Overwrites and empties every string in value (object keys stay), without
// recursion, so a value of any depth is safe to wipe.
void wipeStrings(Json& value) noexcept;

}  // namespace KivoJson
