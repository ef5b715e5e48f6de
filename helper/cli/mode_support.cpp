#include "cli/mode_support.h"

#include <memory>

#include "ble/ble_pairer.h"
#include "cli/process.h"
#include "cloud/https_token_check.h"
#include "core/console.h"
#include "core/output_texts.h"
#include "core/text_utils.h"
#include "platform/bluez_peripheral.h"
#include "platform/sd_event_main_queue.h"

namespace KivoSeltraPairCLI {

std::string chooseName(const std::optional<std::string>& override, const std::string& fallback) {
    if (override) {
        std::string trimmed = KivoText::trimWhitespaceAndNewlines(*override);
        if (!trimmed.empty())
            return trimmed;
    }
    return fallback;
}

void runBluetoothPairing(SdEventMainQueue& queue, const std::string& sdkToken,
                         const std::filesystem::path& stateDir, const std::string& localName,
                         const std::optional<KivoIdentity>& identity, double timeoutSeconds,
                         std::function<void()> onPaired) {
    BlueZPeripheral peripheral(queue.event());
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
    *timeout = queue.schedule(timeoutSeconds, [timeoutSeconds]() {
        failAndExit(KivoTexts::timedOut(timeoutSeconds), 1);
    });
    queue.run();
    // The loop only ends through an exit; should it ever return, that is a failure.
    exitProcess(1);
}

}  // namespace KivoSeltraPairCLI
