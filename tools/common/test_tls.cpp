/*
 * Builds X.509 certificates in memory with OpenSSL and passes them between calls as PEM text.
 * Issuing starts with a new key, fills in and signs a certificate for it, then serialises both. An
 * issuer arrives as PEM too and is parsed again for each signature, so no OpenSSL object outlives
 * a call. A failed OpenSSL step throws, and the owning pointers release what was built so far.
 * Writing to disk is a separate step that reports errno through std::system_error.
 */
#include "common/test_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace KivoTestTLS {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so a throw from require() halfway through a
// certificate leaks nothing.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test TLS: ") + what);
}

Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation failed");
    return key;
}

// The value uses OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid" are computed from, so the subject's public key must be set before this is called.
// X509_add_ext stores a copy, which is why ext is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert newCertificate(EVP_PKEY* subjectKey, const CertificateSpec& spec, X509* issuer,
                    EVP_PKEY* issuerKey) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

    unsigned char serialBytes[16];
    require(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "serial");
    // Clearing the top bit keeps the serial a positive DER integer of at most 16 bytes: a first
    // byte of 0xC5 becomes 0x45, where 0xC5 would need an extra zero byte in front.
    serialBytes[0] &= 0x7F;
    std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    require(
        serial != nullptr && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())),
        "serial");

    // Both limits are offsets in seconds from the current time. The default start of -3600 lies an
    // hour back, and a negative notAfterSeconds gives a certificate that has already expired.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSeconds) != nullptr,
            "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterSeconds) != nullptr,
            "notAfter");
    require(X509_set_pubkey(cert.get(), subjectKey) == 1, "pubkey");

    // The name still belongs to the certificate and is edited in place. It must be complete before
    // the issuer name is set, because a self-signed certificate copies its own subject there.
    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0) == 1,
            "subject");
    X509* signer = issuer != nullptr ? issuer : cert.get();
    require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");

    // A pathLength of 0 yields "critical,CA:TRUE,pathlen:0": such a CA may sign server
    // certificates but no further CA, while 1 leaves room for one intermediate. altNames is
    // ignored for a CA.
    if (spec.isCA) {
        const std::string constraints =
            "critical,CA:TRUE,pathlen:" + std::to_string(spec.pathLength);
        addExtension(cert.get(), signer, NID_basic_constraints, constraints.c_str());
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!spec.altNames.empty())
            addExtension(cert.get(), signer, NID_subject_alt_name, spec.altNames.c_str());
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    }
    // With "always", this fails if the issuer has no subject key identifier; both branches above
    // add one, so certificates made here can be issuers. A self-signed certificate goes without
    // this extension.
    if (issuer != nullptr)
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than zero.
    require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller
// frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificatePem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so readKey() can load it
    // without a prompt.
    require(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                       nullptr) == 1,
            "key PEM");
    return bioText(bio.get());
}

Cert readCertificate(const std::string& pem) {
    // The BIO reads straight from pem without copying it, so pem must outlive the BIO. Only the
    // first certificate in the text is read.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    require(bio != nullptr, "BIO_new_mem_buf");
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    require(cert != nullptr, "certificate PEM unreadable");
    return cert;
}

Pkey readKey(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    require(bio != nullptr, "BIO_new_mem_buf");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "key PEM unreadable");
    return key;
}

}  // namespace

Identity issue(const CertificateSpec& spec, const Identity* issuer) {
    const Pkey key = newKey();
    if (issuer == nullptr) {
        // Self-signed: the same key is both the certified key and the signing key.
        const Cert cert = newCertificate(key.get(), spec, nullptr, key.get());
        return Identity{certificatePem(cert.get()), keyPem(key.get())};
    }
    const Cert issuerCert = readCertificate(issuer->certificatePem);
    const Pkey issuerKey = readKey(issuer->privateKeyPem);
    const Cert cert = newCertificate(key.get(), spec, issuerCert.get(), issuerKey.get());
    return Identity{certificatePem(cert.get()), keyPem(key.get())};
}

Credentials generateLoopbackCredentials() {
    CertificateSpec caSpec;
    caSpec.commonName = "Kivo loopback test CA";
    caSpec.isCA = true;
    const Identity ca = issue(caSpec, nullptr);
    const Identity server = issue(CertificateSpec{}, &ca);
    // The CA's private key is dropped here, so nothing more can be issued under this CA.
    return Credentials{ca.certificatePem, server.certificatePem, server.privateKeyPem};
}

void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms permissions) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode given
    // here counts only for a new file and is narrowed by the umask, hence the fchmod after
    // writing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(permissions));
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::size_t written = 0;
    // A write may take only part of the text: if 4096 of 10000 bytes go out, the next round sends
    // the remaining 5904. Empty text skips the loop and leaves an empty file.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, since close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, static_cast<mode_t>(permissions));
    ::close(fd);
}

}  // namespace KivoTestTLS
