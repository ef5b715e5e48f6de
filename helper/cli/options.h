#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"

// The parsed command line: paths exactly as typed, every other value as typed
// but decoded as UTF-8 with U+FFFD for an invalid sequence.
struct KivoOptions {
    std::optional<std::string> sdkTokenFile;
    std::optional<std::string> sdkTokenDirect;
    std::string stateDirPath = KivoPindoConstants::defaultStateDir;
    double timeoutSeconds = 600;
    bool force = false;
    std::optional<std::string> cloudURLRaw;
    std::optional<std::string> pairCode;
    std::optional<std::string> pairSecret;
    std::optional<std::string> pairSecretFile;
    std::optional<std::string> kivoNameOverride;
    std::optional<std::string> bleNameOverride;
    bool selfTestCloud = false;
    bool kivoTazuQR = false;
    bool selfTestKivoTazuQR = false;
};

enum class KivoRunMode { usage, invocationError, local, kivoTazuQR, cloud };

struct KivoParseResult {
    KivoRunMode mode = KivoRunMode::local;
    KivoOptions options;
    // For invocationError: the whole text for standard error (exit status 2).
    std::string error;
};

namespace KivoSeltraPairCLI {

// Parses the arguments after the program path and selects the mode. Touches
// nothing outside the argument list.
KivoParseResult parseArguments(const std::vector<std::string>& arguments);

// The usage text, without the final line feed.
std::string usageText();

}  // namespace KivoSeltraPairCLI
