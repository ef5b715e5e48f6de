#include "cli/cli.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/sdk_token.h"
#include "core/output_texts.h"

namespace KivoSeltraPairCLI {

void runCloudMode(const std::string& cloudURLRaw, const std::optional<std::string>& pairCode,
                  const std::optional<std::string>& pairSecret,
                  const std::optional<std::string>& pairSecretFile,
                  const std::optional<std::string>& kivoNameOverride,
                  const std::optional<std::string>& bleNameOverride,
                  const std::optional<std::string>& sdkTokenFile,
                  const std::optional<std::string>& sdkTokenDirect, double timeoutSeconds,
                  bool selfTestCloud) {
    (void)cloudURLRaw, (void)pairCode, (void)pairSecret, (void)pairSecretFile,
        (void)kivoNameOverride, (void)bleNameOverride, (void)sdkTokenFile, (void)sdkTokenDirect,
        (void)timeoutSeconds, (void)selfTestCloud;
    modeNotAvailable("Cloud auto-pairing mode");
}

}  // namespace KivoSeltraPairCLI
