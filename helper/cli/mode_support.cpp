#include "cli/mode_support.h"

#include <memory>

#include "ble/ble_pairer.h"
#include "cli/process.h"
#include "cli/run_queue.h"
#include "cloud/https_token_check.h"
#include "core/console.h"
#include "core/output_texts.h"
#include "core/text_utils.h"
#include "platform/bluez_peripheral.h"

namespace KivoSeltraPairCLI {

std::string chooseName(const std::optional<std::string>& override, const std::string& fallback) {
    if (override) {
        std::string trimmed = KivoText::trimWhitespaceAndNewlines(*override);
        if (!trimmed.empty())
            return trimmed;
    }
    return fallback;
}

void runBluetoothPairing(KivoRunQueue& queue, const std::string& sdkToken,
                         const std::filesystem::path& stateDir, const std::string& localName,
                         const std::optional<KivoIdentity>& identity, double timeoutSeconds,
                         std::function<void()> onPaired) {
    BlueZPeripheral peripheral(queue.loop().event());
    KivoPairerArguments arguments;
    arguments.sdkToken = sdkToken;
    arguments.stateDir = stateDir;
    arguments.localName = localName;
    arguments.identity = identity;
    // The cloud and QR modes hand success on; local mode ends by itself.
    arguments.isCloudMode = static_cast<bool>(onPaired);
    // Once paired, what follows (the submission) ends the run; the time-out
    // would otherwise cut a slow submission off.
    auto timeout = std::make_shared<WorkHandle>();
    if (onPaired) {
        arguments.onPaired = [timeout, onPaired = std::move(onPaired)]() {
            timeout->cancel();
            onPaired();
        };
    }
    KivoPairerSeams seams;
    seams.tokenCheck = std::make_shared<KivoHTTPSTokenCheck>(queue);
    // Held for the whole run; everything else refers to it weakly.
    const auto pairer =  // NOLINT(clang-analyzer-deadcode.DeadStores)
        KivoSeltraBLEPairer::create(queue, peripheral, standardConsole(), std::move(arguments),
                                    std::move(seams));
    *timeout = queue.schedule(timeoutSeconds, [&queue, timeoutSeconds]() {
        reportFailure(KivoTexts::timedOut(timeoutSeconds));
        queue.stop(1);
    });
    runUntilEnded(queue);
}

void runUntilEnded(MainQueue& queue) {
    exitProcess(queue.run());
}

}  // namespace KivoSeltraPairCLI
