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
    return KivoTexts::usage(KivoPindoConstants::bleLocalName,
                            KivoPindoConstants::defaultCloudBleName,
                            KivoPindoConstants::defaultStateDir);
}

}  // namespace KivoSeltraPairCLI
