#pragma once

#include <filesystem>
#include <string>

// Throw-away TLS credentials for loopback servers in tests and simulators: a
// fresh CA and a server certificate it signed for 127.0.0.1 and localhost
// (P-256 keys, valid for a day). Trust the CA through CURL_CA_BUNDLE.
namespace KivoTestTLS {

struct Credentials {
    std::string caCertificatePem;
    std::string certificatePem;  // the server's certificate, signed by the CA
    std::string privateKeyPem;   // the server's key
};

Credentials generateLoopbackCredentials();

// Writes text to path with the given permissions, replacing any file there.
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write);

}  // namespace KivoTestTLS
