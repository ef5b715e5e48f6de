#include "cli/sdk_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/process.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "core/text_utils.h"

namespace KivoSeltraPairCLI {
namespace {

bool readAll(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            OPENSSL_cleanse(buffer, sizeof buffer);
            return false;
        }
        into.append(buffer, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

std::optional<std::string> cleaned(const std::string& text) {
    SecureString trimmed(KivoText::trimWhitespaceAndNewlines(text));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed.str();
}

}  // namespace

std::string readSecretText(const std::string& path) {
    SecureString raw;
    if (path == "-") {
        std::string bytes;
        readAll(STDIN_FILENO, bytes);
        SecureString wipe(std::move(bytes));
        return KivoText::lossyUTF8(wipe.str());
    }
    const std::string expanded = KivoText::expandTilde(path);
    const int fd = ::open(expanded.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw KivoUnreadableFile(expanded);
    std::string bytes;
    const bool ok = readAll(fd, bytes);
    ::close(fd);
    SecureString wipe(std::move(bytes));
    if (!ok || !KivoText::isValidUTF8(wipe.str()))
        throw KivoUnreadableFile(expanded);
    return wipe.str();
}

std::optional<std::string> readSDKToken(const std::optional<std::string>& sdkTokenFile,
                                        const std::optional<std::string>& sdkTokenDirect) {
    if (sdkTokenFile) {
        SecureString text(readSecretText(*sdkTokenFile));
        return cleaned(text.str());
    }
    if (sdkTokenDirect)
        return cleaned(*sdkTokenDirect);
    for (const char* name : {"KIVO_SDK_TOKEN", "KIVOBRICK_SDK_TOKEN"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return cleaned(value);
    }
    return std::nullopt;
}

std::optional<std::string> readLocalSDKToken(const std::optional<std::string>& sdkTokenFile,
                                             const std::optional<std::string>& sdkTokenDirect,
                                             int& failure) {
    try {
        return readSDKToken(sdkTokenFile, sdkTokenDirect);
    } catch (const KivoUnreadableFile& error) {
        failure = failed(KivoTexts::tokenFileUnreadable(error.path()), 2);
        return std::nullopt;
    }
}

bool isValidSDKToken(const std::string& token) {
    if (token.rfind("kbst_", 0) != 0)
        return false;
    const size_t count = KivoText::scalarCount(token);
    if (count < 13 || count > 261)
        return false;
    for (size_t i = 5; i < token.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

}  // namespace KivoSeltraPairCLI
