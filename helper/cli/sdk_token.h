#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace KivoSeltraPairCLI {

// A named file (or standard input) that could not be read as text.
class KivoUnreadableFile : public std::runtime_error {
  public:
    explicit KivoUnreadableFile(std::string expandedPath)
        : std::runtime_error("unreadable file"), path_(std::move(expandedPath)) {}
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Reads a secret from path ("-" = standard input, decoded lossily; otherwise
// "~" expanded and required to be UTF-8). Throws KivoUnreadableFile.
std::string readSecretText(const std::string& path);

// The cleaned token from the first source that applies: the file, the direct
// value, KIVO_SDK_TOKEN, KIVOBRICK_SDK_TOKEN. Throws KivoUnreadableFile.
std::optional<std::string> readSDKToken(const std::optional<std::string>& sdkTokenFile,
                                        const std::optional<std::string>& sdkTokenDirect);

// As readSDKToken, but an unreadable file is reported with its error line and
// sets failure to the status to end with (2).
std::optional<std::string> readLocalSDKToken(const std::optional<std::string>& sdkTokenFile,
                                             const std::optional<std::string>& sdkTokenDirect,
                                             int& failure);

bool isValidSDKToken(const std::string& token);

}  // namespace KivoSeltraPairCLI
