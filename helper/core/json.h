#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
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

// The member key of object; nullptr when object is no object or has none.
const Json* member(const Json& object, std::string_view key);
// The member key when it is a string, else nullptr.
const std::string* stringMember(const Json& object, std::string_view key);
// The member key when it is a string, else the empty text.
std::string stringValue(const Json& object, std::string_view key);

// The JSON object in text; nullopt when it is not JSON or holds no object
// (whatever was parsed is then wiped).
std::optional<Json> parseObject(std::string_view text);

// The JSON object in a file; nullopt when the file cannot be read, is not JSON
// or holds no object. The text read is wiped.
std::optional<Json> readObjectFile(const std::filesystem::path& file);

}  // namespace KivoJson

// Overwrites every string in a JSON value (keys stay) when dropped: parsed
// requests and built records carry tokens. A null value is left alone.
class KivoJsonWipe {
  public:
    explicit KivoJsonWipe(Json* value) : value_(value) {}
    ~KivoJsonWipe() {
        if (value_ != nullptr)
            KivoJson::wipeStrings(*value_);
    }
    KivoJsonWipe(const KivoJsonWipe&) = delete;
    KivoJsonWipe& operator=(const KivoJsonWipe&) = delete;

  private:
    Json* value_;
};
