#include <memory>

#include "cli/cli.h"
#include "cli/error_description.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/qr_payload.h"
#include "cli/run_queue.h"
#include "cli/sdk_token.h"
#include "cli/self_test_record.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/crypto_helpers.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "state/ephemeral_cleanup.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {
namespace {

[[noreturn]] void runSelfTest(const std::filesystem::path& stateDir, const std::string& token,
                              const KivoIdentity& identity) {
    try {
        KivoStateStore::saveState(stateDir, identity.mac,
                                  selfTestPairingRecord(token, identity.nodeId, true));
        emitKivoTazuQRFromStateDir(stateDir, token);
    } catch (const KivoQRError& error) {
        failAndExit(KivoTexts::errorLine(error.what()), 1);
    } catch (const std::exception& error) {
        failAndExit(KivoTexts::qrSelfTestFailed(describeError(error)), 1);
    }
    exitProcess(0);
}

}  // namespace

// After the pairing: the payload line, and the status the run ends with.
int handOffKivoTazuQR(const std::filesystem::path& stateDir, const std::string& token) {
    try {
        emitKivoTazuQRFromStateDir(stateDir, token);
    } catch (const KivoQRError& error) {
        reportFailure(KivoTexts::errorLine(error.what()));
        return 1;
    } catch (const std::exception& error) {
        reportFailure(KivoTexts::qrPayloadFailed(describeError(error)));
        return 1;
    }
    return 0;
}

void runKivoTazuQRMode(const std::optional<std::string>& sdkTokenFile,
                       const std::optional<std::string>& sdkTokenDirect,
                       const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                       bool selfTest) {
    auto read = readLocalSDKToken(sdkTokenFile, sdkTokenDirect);
    if (read && !isValidSDKToken(*read))
        failAndExit(KivoTexts::kInvalidTokenFormat, 2);
    if (!read) {
        if (!selfTest)
            failAndExit(KivoTexts::kQRTokenRequired, 2);
        read = "kbst_OfflineProbeValue";
    }
    const SecureString token(std::move(*read));
    const std::string localName = chooseName(bleNameOverride, KivoPindoConstants::bleLocalName);

    // Created before any worker thread, so that its signal handling covers the process.
    KivoRunQueue queue;
    std::filesystem::path stateDir;
    try {
        stateDir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    } catch (const std::exception& error) {
        failAndExit(KivoTexts::tempDirFailed(describeError(error)), 1);
    }
    const KivoIdentity identity = KivoCryptoHelpers::generateFreshIdentity();

    if (selfTest)
        runSelfTest(stateDir, token.str(), identity);
    runBluetoothPairing(
        queue, token.str(), stateDir, localName, identity, timeoutSeconds,
        [&queue, stateDir, token]() { queue.stop(handOffKivoTazuQR(stateDir, token.str())); });
}

}  // namespace KivoSeltraPairCLI
