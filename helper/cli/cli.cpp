#include "cli/cli.h"

#include <vector>

#include "cli/options.h"
#include "cli/process.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/output_texts.h"

namespace KivoSeltraPairCLI {

void printUsage() {
    standardConsole().out(usageText(), true);
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    KivoParseResult parsed = parseArguments(arguments);
    switch (parsed.mode) {
        case KivoRunMode::usage:
            printUsage();
            return 0;
        case KivoRunMode::invocationError:
            return failed(parsed.error, 2);
        default:
            break;
    }
    if (const auto setting = KivoPindoConstants::invalidDeploymentSetting()) {
        return failed(KivoTexts::badDeploymentSetting(*setting), 2);
    }

    const KivoOptions& o = parsed.options;
    switch (parsed.mode) {
        case KivoRunMode::kivoTazuQR:
            return runKivoTazuQRMode(o.sdkTokenFile, o.sdkTokenDirect, o.bleNameOverride,
                                     o.timeoutSeconds, o.selfTestKivoTazuQR);
        case KivoRunMode::cloud:
            return runCloudMode(*o.cloudURLRaw, o.pairCode, o.pairSecret, o.pairSecretFile,
                                o.kivoNameOverride, o.bleNameOverride, o.sdkTokenFile,
                                o.sdkTokenDirect, o.timeoutSeconds, o.selfTestCloud);
        default:
            return runLocalMode(o.stateDirPath, o.sdkTokenFile, o.sdkTokenDirect, o.bleNameOverride,
                                o.timeoutSeconds, o.force);
    }
}

}  // namespace KivoSeltraPairCLI
