#include "cli/mode_support.h"

#include "cli/process.h"
#include "core/output_texts.h"
#include "core/text_utils.h"
#include "platform/sd_event_main_queue.h"

namespace KivoSeltraPairCLI {

std::string chooseName(const std::optional<std::string>& override, const std::string& fallback) {
    if (override) {
        std::string trimmed = KivoText::trimWhitespaceAndNewlines(*override);
        if (!trimmed.empty()) return trimmed;
    }
    return fallback;
}

void runBluetoothPairing(SdEventMainQueue& queue, const std::string& sdkToken,
                         const std::filesystem::path& stateDir, const std::string& localName,
                         const std::optional<KivoIdentity>& identity, double timeoutSeconds,
                         std::function<void()> onPaired) {
    (void)queue, (void)sdkToken, (void)stateDir, (void)localName, (void)identity,
        (void)timeoutSeconds, (void)onPaired;
    failAndExit(KivoTexts::kBluetoothUnsupported, 1);
}

}  // namespace KivoSeltraPairCLI
