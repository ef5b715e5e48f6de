#include "cli/options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "core/output_texts.h"
#include "core/text_utils.h"

namespace KivoSeltraPairCLI {
namespace {

// Accepts what the standard text-to-double conversion accepts for the whole
// argument (decimal, exponent or hex notation, "inf"), nothing around it.
std::optional<double> parseDouble(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

KivoParseResult failure(std::string error) {
    KivoParseResult result;
    result.mode = KivoRunMode::invocationError;
    result.error = std::move(error);
    return result;
}

// Paths stay the bytes the system opens; every other value is text that ends up
// in JSON, a D-Bus string or an output line, so it is decoded as the token read
// from standard input is: an invalid UTF-8 sequence becomes U+FFFD.
enum class ValueKind { path, text };

struct ValueOption {
    std::string what;  // completes "ERROR: <option> requires <what>."
    ValueKind kind;
    std::function<void(KivoOptions&, std::string)> store;
};

const std::map<std::string, ValueOption>& valueOptions() {
    using enum ValueKind;
    static const std::map<std::string, ValueOption> options{
        {"--sdk-token-file",
         {"a path argument", path,
          [](KivoOptions& o, std::string v) { o.sdkTokenFile = std::move(v); }}},
        {"--sdk-token",
         {"a token argument", text,
          [](KivoOptions& o, std::string v) { o.sdkTokenDirect = std::move(v); }}},
        {"--state-dir",
         {"a directory path", path,
          [](KivoOptions& o, std::string v) { o.stateDirPath = std::move(v); }}},
        {"--cloud-url",
         {"a URL argument", text,
          [](KivoOptions& o, std::string v) { o.cloudURLRaw = std::move(v); }}},
        {"--pair-code",
         {"a code argument", text,
          [](KivoOptions& o, std::string v) { o.pairCode = std::move(v); }}},
        {"--pair-secret",
         {"a secret argument", text,
          [](KivoOptions& o, std::string v) { o.pairSecret = std::move(v); }}},
        {"--pair-secret-file",
         {"a path argument", path,
          [](KivoOptions& o, std::string v) { o.pairSecretFile = std::move(v); }}},
        {"--kivo-name",
         {"a name argument", text,
          [](KivoOptions& o, std::string v) { o.kivoNameOverride = std::move(v); }}},
        {"--ble-name",
         {"a name argument", text,
          [](KivoOptions& o, std::string v) { o.bleNameOverride = std::move(v); }}},
    };
    return options;
}

KivoParseResult selectMode(KivoOptions options) {
    KivoParseResult result;
    const bool anyCloudFlag = options.cloudURLRaw || options.pairCode || options.pairSecret ||
                              options.pairSecretFile || options.selfTestCloud;
    if (options.kivoTazuQR || options.selfTestKivoTazuQR) {
        if (anyCloudFlag)
            return failure(KivoTexts::kQRWithCloudFlags + KivoTexts::kRunWithHelp);
        result.mode = KivoRunMode::kivoTazuQR;
    } else if (options.cloudURLRaw) {
        if (options.sdkTokenFile == "-" && options.pairSecretFile == "-") {
            return failure(KivoTexts::kOneStdinReader + KivoTexts::kRunWithHelp);
        }
        result.mode = KivoRunMode::cloud;
    } else if (anyCloudFlag) {
        return failure(KivoTexts::kCloudFlagsNeedURL + KivoTexts::kRunWithHelp);
    } else {
        result.mode = KivoRunMode::local;
    }
    result.options = std::move(options);
    return result;
}

}  // namespace

KivoParseResult parseArguments(const std::vector<std::string>& arguments) {
    KivoOptions options;
    std::deque<std::string> rest(arguments.begin(), arguments.end());
    while (!rest.empty()) {
        const std::string argument = rest.front();
        rest.pop_front();
        if (argument == "-h" || argument == "--help") {
            KivoParseResult result;
            result.mode = KivoRunMode::usage;
            return result;
        }
        if (const auto it = valueOptions().find(argument); it != valueOptions().end()) {
            if (rest.empty())
                return failure(KivoTexts::missingValue(argument, it->second.what));
            const ValueOption& option = it->second;
            option.store(options, option.kind == ValueKind::text ? KivoText::lossyUTF8(rest.front())
                                                                 : rest.front());
            rest.pop_front();
        } else if (argument == "--timeout") {
            if (rest.empty())
                return failure(KivoTexts::kTimeoutInvalid);
            const auto value = parseDouble(rest.front());
            rest.pop_front();
            if (!value || std::isnan(*value) || *value <= 0) {
                return failure(KivoTexts::kTimeoutInvalid);
            }
            options.timeoutSeconds = *value;
        } else if (argument == "--force") {
            options.force = true;
        } else if (argument == "--self-test-cloud") {
            options.selfTestCloud = true;
        } else if (argument == "--kivotazu-qr") {
            options.kivoTazuQR = true;
        } else if (argument == "--self-test-kivotazu-qr") {
            options.selfTestKivoTazuQR = true;
        } else {
            return failure(KivoTexts::unknownOption(argument));
        }
    }
    return selectMode(std::move(options));
}

std::string usageText() {
    using KivoPindoConstants::bleLocalName;
    using KivoPindoConstants::defaultCloudBleName;
    using KivoPindoConstants::defaultStateDir;
    return "KIVO PINDO / KivoNimbo Linux BLE Pairing Helper (Community Pairing v5)\n"
           "\n"
           "Usage (Cloud Auto-Pairing Mode \u2014 recommended):\n"
           "  kivoseltra-pair --cloud-url <https://...> --pair-code <code>\n"
           "                  --pair-secret <secret> | [--pair-secret-file <path>]\n"
           "                  [--kivo-name <name>] [--ble-name <name>]\n"
           "                  [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--timeout <seconds>]\n"
           "\n"
           "Usage (KivoTazu QR Handoff Mode):\n"
           "  kivoseltra-pair --kivotazu-qr [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--ble-name <name>] [--timeout <seconds>]\n"
           "\n"
           "Usage (Local State Directory Mode):\n"
           "  kivoseltra-pair [--sdk-token-file <path> | --sdk-token <token>]\n"
           "                  [--state-dir <dir>] [--ble-name <name>]\n"
           "                  [--timeout <seconds>] [--force]\n"
           "\n"
           "Usage (Help):\n"
           "  kivoseltra-pair --help\n"
           "\n"
           "Cloud Auto-Pairing Options:\n"
           "  --cloud-url <url>        KivoNimbo backend base URL (requires https://, or\n"
           "                           http://127.0.0.1 / http://localhost for local testing).\n"
           "  --pair-code <code>       One-time pairing code issued by /api/kivo/pair/start.\n"
           "  --pair-secret <secret>   One-time pairing secret issued by /api/kivo/pair/start.\n"
           "  --pair-secret-file <path>\n"
           "                           Read the pair secret from a file, or - for standard input.\n"
           "  --kivo-name <name>       Optional custom Kivo display name to submit.\n"
           "  --ble-name <name>        Override BLE local name (default in cloud mode: ticket "
           "bleName\n"
           "                           or \"" +
           defaultCloudBleName + "\"; local mode: \"" + bleLocalName +
           "\").\n"
           "  --self-test-cloud        Offline self-test for cloud HTTP flow without Bluetooth\n"
           "                           (ONLY allowed with http://127.0.0.1 or http://localhost).\n"
           "\n"
           "KivoTazu QR Handoff Options:\n"
           "  --kivotazu-qr            Advertise KB-mac via BLE v5, emit compact "
           "KIVOTAZU_QR_JSON=...\n"
           "                           on completion, wipe ephemeral state directory, and exit 0.\n"
           "                           A valid SDK token is required in this mode.\n"
           "  --self-test-kivotazu-qr  Offline self-test emitting synthetic KIVOTAZU_QR_JSON=...\n"
           "                           without Bluetooth hardware and exiting 0 cleanly.\n"
           "\n"
           "Local Mode & Shared Options:\n"
           "  --sdk-token-file <path>  Read SDK token (kbst_...) from a file or - for stdin.\n"
           "  --sdk-token <token>      Pass SDK token directly (prefer --sdk-token-file or "
           "KIVO_SDK_TOKEN).\n"
           "  --state-dir <dir>        Isolated state directory to write identity.json & "
           "pairing.json\n"
           "                           in local mode (default: " +
           defaultStateDir +
           ").\n"
           "  --timeout <seconds>      BLE advertising timeout in seconds (default: 600).\n"
           "  --force                  Overwrite an existing pairing.json in --state-dir (local "
           "mode).\n"
           "  -h, --help               Show this help and exit without starting Bluetooth.\n"
           "\n"
           "Environment:\n"
           "  KIVO_SDK_TOKEN           SDK token (kbst_...) if --sdk-token-file / --sdk-token are "
           "not given.\n"
           "  KIVOBRICK_SDK_TOKEN      Secondary fallback env var for SDK token.\n"
           "\n"
           "Notes:\n"
           "  - Cloud mode uses an ephemeral 0700 temp directory and wipes it on exit/SIGINT.\n"
           "  - Generates a brand-new random node_id (\"brick-xxxxxx\") and MAC (or uses ticket "
           "identity).\n"
           "  - Never reads or modifies ~/.kivobrick, Velgard-iOS, or KivoTazu.\n"
           "  - Never prints or logs any SDK token, access token, refresh token, or pair secret.";
}

}  // namespace KivoSeltraPairCLI
