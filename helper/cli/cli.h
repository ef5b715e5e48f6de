#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace KivoSeltraPairCLI {

// The process entry: parses the arguments and runs exactly one mode. Answers
// the status to exit with when the run ends before its Bluetooth loop or has
// none; a run of the loop ends the process itself when the loop stops.
int main(int argc, char** argv);
void printUsage();

// Local mode's state directory: "~" expanded, made absolute ("" is the current
// directory), "." and empty components dropped, ".." kept.
std::filesystem::path localStateDir(const std::string& stateDirPath);

int runLocalMode(const std::string& stateDirPath, const std::optional<std::string>& sdkTokenFile,
                 const std::optional<std::string>& sdkTokenDirect,
                 const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                 bool force);

int runKivoTazuQRMode(const std::optional<std::string>& sdkTokenFile,
                      const std::optional<std::string>& sdkTokenDirect,
                      const std::optional<std::string>& bleNameOverride, double timeoutSeconds,
                      bool selfTest);

int runCloudMode(const std::string& cloudURLRaw, const std::optional<std::string>& pairCode,
                 const std::optional<std::string>& pairSecret,
                 const std::optional<std::string>& pairSecretFile,
                 const std::optional<std::string>& kivoNameOverride,
                 const std::optional<std::string>& bleNameOverride,
                 const std::optional<std::string>& sdkTokenFile,
                 const std::optional<std::string>& sdkTokenDirect, double timeoutSeconds,
                 bool selfTestCloud);

}  // namespace KivoSeltraPairCLI
