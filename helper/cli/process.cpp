#include "cli/process.h"

#include "core/console.h"
#include "state/ephemeral_cleanup.h"

namespace KivoSeltraPairCLI {

void exitProcess(int status) {
    KivoEphemeralCleanup::exitCleanly(status);
}

void failAndExit(std::string_view text, int status) {
    standardConsole().err(text);
    exitProcess(status);
}

}  // namespace KivoSeltraPairCLI
