#pragma once

#include <exception>
#include <string>

namespace KivoSeltraPairCLI {

// The description printed after a failure line's prefix. The helper's own
// errors give their text; a system error gives the system's text for its code;
// anything a library threw gets a fixed text, since a library's message can
// quote the input (a byte of a secret) or name a path or host.
std::string describeError(const std::exception& error);

}  // namespace KivoSeltraPairCLI
