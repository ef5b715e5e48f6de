#include "cli/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "core/console.h"
#include "state/ephemeral_cleanup.h"

namespace KivoSeltraPairCLI {

void exitProcess(int status) {
    KivoEphemeralCleanup::exitCleanly(status);
}

void reportFailure(std::string_view text) {
    // Wiped before the line: should the reader be gone, the write fails and the
    // tokens are already off the disk.
    KivoEphemeralCleanup::cleanup();
    standardConsole().err(text);
}

int failed(std::string_view text, int status) {
    reportFailure(text);
    return status;
}

void hardenProcess() {
    // A reader that goes away makes a write fail instead of ending the process
    // before its cleanup.
    ::signal(SIGPIPE, SIG_IGN);
    // Tokens live in memory: no core file, and no ptrace attach by the same user.
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace KivoSeltraPairCLI
