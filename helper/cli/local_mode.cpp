#include <sys/stat.h>

#include <filesystem>

#include "cli/cli.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/run_queue.h"
#include "cli/sdk_token.h"
#include "cloud/http_client.h"
#include "core/constants.h"
#include "core/output_texts.h"
#include "core/text_utils.h"

namespace KivoSeltraPairCLI {

std::filesystem::path localStateDir(const std::string& stateDirPath) {
    namespace fs = std::filesystem;
    const std::string expanded = KivoText::expandTilde(stateDirPath);
    const fs::path absolute = expanded.empty() ? fs::current_path() : fs::absolute(expanded);
    // Only "." and empty components go. A ".." stays for the system to resolve
    // when the files are opened: after a symbolic link it does not undo the link
    // as a textual normalisation would, so the guard checks where the files go.
    fs::path cleaned;
    for (const fs::path& part : absolute) {
        if (!part.empty() && part != ".")
            cleaned /= part;
    }
    return cleaned;
}

int runLocalMode(const std::string& stateDirPath, const std::optional<std::string>& sdkTokenFile,
                 const std::optional<std::string>& sdkTokenDirect,
                 const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                 bool force) {
    const std::filesystem::path stateDir = localStateDir(stateDirPath);
    const std::filesystem::path pairingFile = stateDir / "pairing.json";

    // Anything at all at that name, a directory or a dangling link included.
    struct stat info {};
    if (!force && ::lstat(pairingFile.c_str(), &info) == 0) {
        return failed(
            KivoTexts::pairingFileExists(pairingFile.string()) + KivoTexts::kRefusingOverwrite, 1);
    }

    int failure = 0;
    const auto token = readLocalSDKToken(sdkTokenFile, sdkTokenDirect, failure);
    if (failure != 0)
        return failure;
    if (!token)
        return failed(KivoTexts::kLocalTokenRequired + KivoTexts::kRunWithHelp, 2);
    if (!isValidSDKToken(*token))
        return failed(KivoTexts::kInvalidTokenFormat, 2);

    const std::string localName = chooseName(bleNameOverride, KivoPindoConstants::bleLocalName);
    KivoRunQueue queue;
    // The phone's token is checked over HTTPS: the trust store is read while
    // Bluetooth starts, not when the credentials arrive.
    KivoHTTP::prepare();
    runBluetoothPairing(queue, *token, stateDir, localName, std::nullopt, timeoutSeconds, {});
}

}  // namespace KivoSeltraPairCLI
