#include "cloud/trust_store.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KivoTrust {
namespace {

// A CA file much larger than any real one is left to libcurl.
constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct NameFree {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// One DER element: where it starts, and the sizes of its header and content.
struct Element {
    unsigned char tag = 0;
    const unsigned char* start = nullptr;
    std::size_t header = 0;
    std::size_t length = 0;
    const unsigned char* content() const { return start + header; }
    std::size_t size() const { return header + length; }
};

// Reads the element at p (low tag numbers, definite lengths: what DER allows
// in a certificate's outer layers) and moves p past it.
bool readElement(const unsigned char*& p, const unsigned char* end, Element& out) {
    if (end - p < 2)
        return false;
    out.start = p;
    out.tag = p[0];
    if ((out.tag & 0x1F) == 0x1F)
        return false;
    std::size_t header = 2;
    std::size_t length = p[1];
    if (length & 0x80) {
        const std::size_t digits = length & 0x7F;
        if (digits == 0 || digits > 4 || static_cast<std::size_t>(end - p) < 2 + digits)
            return false;
        length = 0;
        for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | p[2 + i];
        header += digits;
    }
    if (static_cast<std::size_t>(end - p) - header < length)
        return false;
    out.header = header;
    out.length = length;
    p += header + length;
    return true;
}

// The subject of a DER certificate (also the leading certificate of a trusted
// certificate's encoding), without parsing the rest of it.
X509_NAME* subjectOf(const unsigned char* der, std::size_t size) {
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    Element certificate;
    if (!readElement(p, end, certificate) || certificate.tag != 0x30)
        return nullptr;
    p = certificate.content();
    end = p + certificate.length;
    Element tbs;
    if (!readElement(p, end, tbs) || tbs.tag != 0x30)
        return nullptr;
    p = tbs.content();
    end = p + tbs.length;
    Element field;
    if (!readElement(p, end, field))
        return nullptr;
    if (field.tag == 0xA0 && !readElement(p, end, field))  // version
        return nullptr;
    if (field.tag != 0x02)  // serial number
        return nullptr;
    // signature algorithm, issuer, validity, then the subject
    for (int i = 0; i < 4; ++i) {
        if (!readElement(p, end, field) || field.tag != 0x30)
            return nullptr;
    }
    const unsigned char* name = field.start;
    return d2i_X509_NAME(nullptr, &name, static_cast<long>(field.size()));
}

// The certificates of the CA file as their encodings, in file order, sorted
// by the hash of their subject for the lookup.
struct Index {
    struct Entry {
        unsigned long subjectHash;
        std::size_t offset;
        std::size_t size;
        bool trusted;  // "TRUSTED CERTIFICATE": carries trust settings
    };
    std::vector<unsigned char> der;
    std::vector<Entry> entries;
    std::size_t crls = 0;

    X509* parse(const Entry& entry) const {
        const unsigned char* p = der.data() + entry.offset;
        const long size = static_cast<long>(entry.size);
        return entry.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
    }
};

bool isCertificateBlock(const char* name, bool& trusted) {
    trusted = std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
    return trusted || std::strcmp(name, PEM_STRING_X509) == 0 ||
           std::strcmp(name, PEM_STRING_X509_OLD) == 0;
}

// Reads the PEM file as OpenSSL's file loading reads it: certificates and CRLs,
// anything else skipped, any damaged block a failure.
std::unique_ptr<Index> readIndex(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
    if (!file)
        return nullptr;
    auto index = std::make_unique<Index>();
    // Base64 is four characters for three bytes: no growth, no copies left behind.
    index->der.reserve(static_cast<std::size_t>(info.st_size) / 4 * 3);

    ERR_set_mark();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(file.get(), &name, &header, &data, &length) != 1) {
            const unsigned long error = ERR_peek_last_error();
            const bool atEnd =
                ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
            ERR_pop_to_mark();
            if (!atEnd)
                return nullptr;
            break;
        }
        bool trusted = false;
        bool ok = true;
        if (isCertificateBlock(name, trusted)) {
            const std::unique_ptr<X509_NAME, NameFree> subject(
                subjectOf(data, static_cast<std::size_t>(length)));
            int hashed = 0;
            const unsigned long hash =
                subject ? X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &hashed) : 0;
            ok = hashed == 1;
            if (ok) {
                index->entries.push_back(
                    {hash, index->der.size(), static_cast<std::size_t>(length), trusted});
                index->der.insert(index->der.end(), data, data + length);
            }
        } else if (std::strcmp(name, PEM_STRING_X509_CRL) == 0) {
            ++index->crls;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!ok) {
            ERR_pop_to_mark();
            return nullptr;
        }
    }
    if (index->entries.empty() && index->crls == 0)
        return nullptr;
    index->der.shrink_to_fit();
    std::stable_sort(
        index->entries.begin(), index->entries.end(),
        [](const Index::Entry& a, const Index::Entry& b) { return a.subjectHash < b.subjectHash; });
    return index;
}

// The lookup OpenSSL asks when a chain needs a certificate by subject that the
// store does not hold yet: every certificate of the file with that subject goes
// into the store, as if the file had been loaded whole.
int certificatesBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                          X509_OBJECT* ret) {
    const auto* index = static_cast<const Index*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || index == nullptr || store == nullptr)
        return 0;
    ERR_set_mark();
    int hashed = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    bool added = false;
    if (hashed == 1) {
        auto [first, last] = std::equal_range(index->entries.begin(), index->entries.end(),
                                              Index::Entry{hash, 0, 0, false},
                                              [](const Index::Entry& a, const Index::Entry& b) {
                                                  return a.subjectHash < b.subjectHash;
                                              });
        for (auto it = first; it != last; ++it) {
            const std::unique_ptr<X509, X509Free> cert(index->parse(*it));
            // Another thread may have added it first; the store keeps one copy.
            if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0 &&
                X509_STORE_add_cert(store, cert.get()) == 1) {
                added = true;
            }
        }
    }
    ERR_pop_to_mark();
    if (!added)
        return 0;
    // Answer with the store's own copy, without a reference of its own: the
    // caller takes one, as with OpenSSL's directory lookup.
    int found = 0;
    if (X509_STORE_lock(store) == 1) {
        X509_OBJECT* held =
            X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
        X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
        if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
            X509_free(cert);
            found = 1;
        }
        X509_STORE_unlock(store);
    }
    return found;
}

void freeIndex(X509_LOOKUP* lookup) {
    delete static_cast<Index*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* fileLookupMethod() {
    // Shared by every store; lives as long as the process.
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("kivo CA file index");
        if (m != nullptr) {
            X509_LOOKUP_meth_set_get_by_subject(m, certificatesBySubject);
            X509_LOOKUP_meth_set_free(m, freeIndex);
        }
        return m;
    }();
    return method;
}

}  // namespace

Sources currentSources() {
    Sources sources;
    if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW)) {
        if (info->age >= CURLVERSION_NINTH) {
            if (info->cainfo != nullptr)
                sources.caFile = info->cainfo;
            if (info->capath != nullptr)
                sources.caPath = info->capath;
        }
    }
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0')
        sources.caFile = bundle;
    return sources;
}

std::shared_ptr<const Store> Store::load(const Sources& sources) {
    X509_LOOKUP_METHOD* method = fileLookupMethod();
    if (method == nullptr)
        return nullptr;
    std::unique_ptr<Index> index;
    if (!sources.caFile.empty()) {
        index = readIndex(sources.caFile);
        if (!index)
            return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return nullptr;
    const std::size_t certificates = index ? index->entries.size() : 0;
    bool ok = true;
    if (index) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
        ok = lookup != nullptr && X509_LOOKUP_set_method_data(lookup, index.get()) == 1;
        if (ok)
            index.release();  // the lookup owns it now
    }
    if (ok && !sources.caPath.empty())
        ok = X509_STORE_load_path(store, sources.caPath.c_str()) == 1;
    // What libcurl sets on its store when it verifies peers without a CRL file.
    ok = ok &&
         X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!ok) {
        X509_STORE_free(store);
        ERR_clear_error();
        return nullptr;
    }
    return std::shared_ptr<const Store>(new Store(store, sources, certificates));
}

Store::Store(X509_STORE* store, Sources sources, std::size_t certificates)
    : store_(store), sources_(std::move(sources)), certificates_(certificates) {}

Store::~Store() {
    X509_STORE_free(store_);
}

bool Store::applyTo(SSL_CTX* ctx) const {
    // The store that checks the peer's chain; the context's own store (which
    // libcurl fills when it loads trust itself) stays empty.
    return SSL_CTX_set1_verify_cert_store(ctx, store_) == 1;
}

}  // namespace KivoTrust
