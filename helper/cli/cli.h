#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace KivoSeltraPairCLI {

// The process entry: parses the arguments and runs exactly one mode. Never
// returns in practice; every mode ends the process with its exit status.
void main(int argc, char** argv);
void printUsage();

// Local mode's state directory: "~" expanded, made absolute ("" is the current
// directory), "." and empty components dropped, ".." kept.
std::filesystem::path localStateDir(const std::string& stateDirPath);

[[noreturn]] void runLocalMode(const std::string& stateDirPath,
                               const std::optional<std::string>& sdkTokenFile,
                               const std::optional<std::string>& sdkTokenDirect,
                               const std::optional<std::string>& bleNameOverride,
                               double timeoutSeconds, bool force);

[[noreturn]] void runKivoTazuQRMode(const std::optional<std::string>& sdkTokenFile,
                                    const std::optional<std::string>& sdkTokenDirect,
                                    const std::optional<std::string>& bleNameOverride,
                                    double timeoutSeconds, bool selfTest);

[[noreturn]] void runCloudMode(const std::string& cloudURLRaw,
                               const std::optional<std::string>& pairCode,
                               const std::optional<std::string>& pairSecret,
                               const std::optional<std::string>& pairSecretFile,
                               const std::optional<std::string>& kivoNameOverride,
                               const std::optional<std::string>& bleNameOverride,
                               const std::optional<std::string>& sdkTokenFile,
                               const std::optional<std::string>& sdkTokenDirect,
                               double timeoutSeconds, bool selfTestCloud);

}  // namespace KivoSeltraPairCLI
