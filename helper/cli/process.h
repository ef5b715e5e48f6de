#pragma once

#include <string_view>

namespace KivoSeltraPairCLI {

// Wipes any ephemeral state, flushes both streams and ends the process.
[[noreturn]] void exitProcess(int status);
// Wipes any ephemeral state, writes text to standard error, then exitProcess(status).
[[noreturn]] void failAndExit(std::string_view text, int status);

// Called first in main: SIGPIPE ignored, core dumps off, not dumpable.
void hardenProcess();

}  // namespace KivoSeltraPairCLI
