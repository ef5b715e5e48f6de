#pragma once

#include <optional>
#include <string>

namespace KivoSeltraPairCLI {

// override trimmed, when that leaves something; otherwise fallback.
std::string chooseName(const std::optional<std::string>& override, const std::string& fallback);

// Until a mode's Bluetooth or network part is in the build.
[[noreturn]] void modeNotAvailable(const std::string& mode);

}  // namespace KivoSeltraPairCLI
