#include "cli/process.h"

#include <unistd.h>

#include <cstdio>

#include "core/console.h"

namespace KivoSeltraPairCLI {

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void failAndExit(std::string_view text, int status) {
    standardConsole().err(text);
    exitProcess(status);
}

}  // namespace KivoSeltraPairCLI
