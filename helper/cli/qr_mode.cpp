#include "cli/cli.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/sdk_token.h"
#include "core/constants.h"
#include "core/output_texts.h"

namespace KivoSeltraPairCLI {

void runKivoTazuQRMode(const std::optional<std::string>& sdkTokenFile,
                       const std::optional<std::string>& sdkTokenDirect,
                       const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                       bool selfTest) {
    auto token = readLocalSDKToken(sdkTokenFile, sdkTokenDirect);
    if (token && !isValidSDKToken(*token)) failAndExit(KivoTexts::kInvalidTokenFormat, 2);
    if (!token) {
        if (!selfTest) failAndExit(KivoTexts::kQRTokenRequired, 2);
        token = "kbst_OfflineProbeValue";
    }
    const std::string localName = chooseName(bleNameOverride, KivoPindoConstants::bleLocalName);
    (void)localName;
    (void)timeoutSeconds;
    modeNotAvailable(selfTest ? "The KivoTazu QR self-test" : "KivoTazu QR handoff mode");
}

}  // namespace KivoSeltraPairCLI
