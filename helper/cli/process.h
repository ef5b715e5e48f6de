#pragma once

#include <string_view>

namespace KivoSeltraPairCLI {

// Wipes any ephemeral state, flushes both streams and ends the process.
[[noreturn]] void exitProcess(int status);
// Wipes any ephemeral state, then writes text to standard error.
void reportFailure(std::string_view text);
// reportFailure(text), answering status: return failed(text, 2);
int failed(std::string_view text, int status);

// Called first in main: SIGPIPE ignored, core dumps off, not dumpable.
void hardenProcess();

}  // namespace KivoSeltraPairCLI
