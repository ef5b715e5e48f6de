#include "cli/mode_support.h"

#include "cli/process.h"
#include "core/output_texts.h"
#include "core/text_utils.h"

namespace KivoSeltraPairCLI {

std::string chooseName(const std::optional<std::string>& override, const std::string& fallback) {
    if (override) {
        std::string trimmed = KivoText::trimWhitespaceAndNewlines(*override);
        if (!trimmed.empty()) return trimmed;
    }
    return fallback;
}

void modeNotAvailable(const std::string& mode) {
    failAndExit(KivoTexts::errorLine(mode + " is not available in this build."), 1);
}

}  // namespace KivoSeltraPairCLI
