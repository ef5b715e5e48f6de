#include <sys/stat.h>

#include <filesystem>

#include "cli/cli.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/sdk_token.h"
#include "core/constants.h"
#include "core/output_texts.h"
#include "core/text_utils.h"
#include "platform/sd_event_main_queue.h"

namespace KivoSeltraPairCLI {

void runLocalMode(const std::string& stateDirPath, const std::optional<std::string>& sdkTokenFile,
                  const std::optional<std::string>& sdkTokenDirect,
                  const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                  bool force) {
    namespace fs = std::filesystem;
    const fs::path stateDir = fs::absolute(KivoText::expandTilde(stateDirPath)).lexically_normal();
    const fs::path pairingFile = stateDir / "pairing.json";

    // Anything at all at that name, a directory or a dangling link included.
    struct stat info {};
    if (!force && ::lstat(pairingFile.c_str(), &info) == 0) {
        failAndExit(
            KivoTexts::pairingFileExists(pairingFile.string()) + KivoTexts::kRefusingOverwrite, 1);
    }

    const auto token = readLocalSDKToken(sdkTokenFile, sdkTokenDirect);
    if (!token)
        failAndExit(KivoTexts::kLocalTokenRequired + KivoTexts::kRunWithHelp, 2);
    if (!isValidSDKToken(*token))
        failAndExit(KivoTexts::kInvalidTokenFormat, 2);

    const std::string localName = chooseName(bleNameOverride, KivoPindoConstants::bleLocalName);
    SdEventMainQueue queue;
    runBluetoothPairing(queue, *token, stateDir, localName, std::nullopt, timeoutSeconds, {});
}

}  // namespace KivoSeltraPairCLI
