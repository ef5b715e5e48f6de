#pragma once

#include <string>

#include "core/json.h"

namespace KivoSeltraPairCLI {

// The synthetic pairing record of the offline self-tests.
Json selfTestPairingRecord(const std::string& sdkToken, const std::string& nodeId,
                           bool withPreferredVM);

}  // namespace KivoSeltraPairCLI
