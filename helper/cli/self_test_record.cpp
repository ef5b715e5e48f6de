#include "cli/self_test_record.h"

#include <chrono>

#include "core/constants.h"
#include "core/crypto_helpers.h"

namespace KivoSeltraPairCLI {

Json selfTestPairingRecord(const std::string& sdkToken, const std::string& nodeId,
                           bool withPreferredVM) {
    using namespace KivoPindoConstants;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json record = {
        {"access_token", "selftest_access_" + KivoCryptoHelpers::randomHex(12)},
        {"refresh_token", "selftest_refresh_" + KivoCryptoHelpers::randomHex(12)},
        {"token_type", "device"},
        {"username", "selftest-user"},
        {"api_url", defaultAPIBase()},
        {"api_url_v2", defaultAPIBase()},
        {"noise_host", defaultNoiseHost()},
        {"access_token_saved_at", now},
        {"sdk_token_hint", sdkToken.substr(0, 12)},
        {"node_id", nodeId},
        {"pairing_id", KivoCryptoHelpers::randomHex(16)},
        {"model_id", modelId},
        {"display_name", displayName},
    };
    if (withPreferredVM)
        record["preferred_vm_id"] = "vm-selftest-01";
    return record;
}

}  // namespace KivoSeltraPairCLI
