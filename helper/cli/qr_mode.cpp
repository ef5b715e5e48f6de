#include <memory>

#include "cli/cli.h"
#include "cli/error_description.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/qr_payload.h"
#include "cli/run_queue.h"
#include "cli/sdk_token.h"
#include "cli/self_test_record.h"
#include "cloud/http_client.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/crypto_helpers.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "state/ephemeral_cleanup.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {
namespace {

int runSelfTest(const std::filesystem::path& stateDir, const std::string& token,
                const KivoIdentity& identity) {
    try {
        KivoStateStore::saveState(stateDir, identity.mac,
                                  selfTestPairingRecord(token, identity.nodeId, true));
        emitKivoTazuQRFromStateDir(stateDir, token);
    } catch (const KivoQRError& error) {
        return failed(KivoTexts::errorLine(error.what()), 1);
    } catch (const std::exception& error) {
        return failed(KivoTexts::qrSelfTestFailed(describeError(error)), 1);
    }
    // Wiped while the run's signal handling still stands.
    KivoEphemeralCleanup::cleanup();
    return 0;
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

int runKivoTazuQRMode(const std::optional<std::string>& sdkTokenFile,
                      const std::optional<std::string>& sdkTokenDirect,
                      const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                      bool selfTest) {
    int failure = 0;
    auto read = readLocalSDKToken(sdkTokenFile, sdkTokenDirect, failure);
    if (failure != 0)
        return failure;
    if (read && !isValidSDKToken(*read))
        return failed(KivoTexts::kInvalidTokenFormat, 2);
    if (!read) {
        if (!selfTest)
            return failed(KivoTexts::kQRTokenRequired, 2);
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
        return failed(KivoTexts::tempDirFailed(describeError(error)), 1);
    }
    const KivoIdentity identity = KivoCryptoHelpers::generateFreshIdentity();

    if (selfTest)
        return runSelfTest(stateDir, token.str(), identity);
    // The phone's token is checked over HTTPS: the trust store is read while
    // Bluetooth starts, not when the credentials arrive.
    KivoHTTP::prepare();
    runBluetoothPairing(
        queue, token.str(), stateDir, localName, identity, timeoutSeconds,
        [&queue, stateDir, token]() { queue.stop(handOffKivoTazuQR(stateDir, token.str())); });
}

}  // namespace KivoSeltraPairCLI
