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

// A certificate to issue, for tests that need other shapes of trust: chains
// through an intermediate, wrong names, expired or self-signed certificates.
struct CertificateSpec {
    std::string commonName = "localhost";
    // subjectAltName entries ("IP:127.0.0.1,DNS:localhost"); empty: none.
    std::string altNames = "IP:127.0.0.1,DNS:localhost";
    bool isCA = false;
    int pathLength = 0;             // for a CA: how many CAs may follow it
    long notBeforeSeconds = -3600;  // from now
    long notAfterSeconds = 24 * 3600;
};

// A certificate and its private key, both PEM.
struct Identity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// Issues spec with a fresh P-256 key, signed by issuer (nullptr: by itself).
Identity issue(const CertificateSpec& spec, const Identity* issuer);

// Writes text to path with the given permissions, replacing any file there.
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write);

}  // namespace KivoTestTLS
