#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

// The certificates that HTTPS servers are checked against: the CA file and the
// CA directory that libcurl would use by itself, read once per process instead
// of once per connection.
//
// libcurl with a CA directory set (as Debian builds it) parses the whole CA
// file for every connection: about 145 certificates, 20 ms and close to 1 MiB
// each time. A Store reads the file once, keeps it open and remembers where
// each certificate is, by subject; when a chain asks for that subject,
// OpenSSL gets the certificate read and parsed then, and keeps it. The
// directory is searched by subject hash, as OpenSSL's own lookup does.
// Verification therefore trusts exactly what libcurl's own loading would
// trust, with the same flags.
namespace KivoTrust {

struct Sources {
    std::string caFile;  // "" for none
    std::string caPath;  // "" for none
    bool operator==(const Sources&) const = default;
};

// libcurl's built-in CA file and directory (curl_version_info); CURL_CA_BUNDLE,
// when set and not empty, names the file instead, as for the curl tool.
Sources currentSources();

class Store {
  public:
    // Reads sources.caFile (PEM). nullptr when it cannot be used as libcurl
    // would use it: unreadable, malformed, or without any certificate or CRL.
    // libcurl is then left to load the sources itself and to fail as it fails.
    static std::shared_ptr<const Store> load(const Sources& sources);

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const Sources& sources() const { return sources_; }
    // How many certificates the CA file holds.
    std::size_t certificateCount() const { return certificates_; }

    // Makes ctx check the peer's chain against this store. OpenSSL keeps a
    // reference, so ctx may outlive the Store.
    bool applyTo(SSL_CTX* ctx) const;
    X509_STORE* get() const { return store_; }

  private:
    Store(X509_STORE* store, Sources sources, std::size_t certificates);

    X509_STORE* store_;
    Sources sources_;
    std::size_t certificates_;
};

}  // namespace KivoTrust
