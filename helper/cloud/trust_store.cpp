#include "cloud/trust_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace KivoTrust {
namespace {

// A CA file much larger than any real one is left to libcurl.
constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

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

// Where each certificate of the CA file is, sorted by the hash of its subject.
// The file stays open (and is read again, a block at a time, when a chain
// needs a certificate): nothing of it is kept in memory, and a file replaced
// meanwhile cannot change what this index finds.
struct Index {
    struct Entry {
        unsigned long subjectHash;
        off_t offset;  // of the block's base64 text
        std::size_t length;
        bool trusted;  // "TRUSTED CERTIFICATE": carries trust settings
    };
    UniqueFd file;
    std::vector<Entry> entries;
    std::size_t crls = 0;

    X509* parse(const Entry& entry) const;
};

bool isCertificateBlock(std::string_view name, bool& trusted) {
    trusted = name == PEM_STRING_X509_TRUSTED;
    return trusted || name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD;
}

// The whole file from its start; nullopt when it cannot be read.
std::optional<std::string> readFile(int fd) {
    std::optional<std::string> text;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= kMaxFileBytes) {
        // One byte more than the file holds: the read that finds the end
        // needs room, and the buffer never has to grow (and double).
        std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
        std::size_t got = 0;
        while (got < content.size()) {
            const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            if (n == 0) {
                content.resize(got);
                text = std::move(content);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    return text;
}

// Decodes base64 (line breaks and blanks allowed) onto the end of out.
bool appendBase64(std::string_view body, std::vector<unsigned char>& out) {
    if (body.find(':') != std::string_view::npos)
        return false;  // encapsulation headers: not a plain certificate
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                        EVP_ENCODE_CTX_free);
    if (!ctx)
        return false;
    const std::size_t start = out.size();
    out.resize(start + body.size() / 4 * 3 + 80);
    int written = 0;
    int last = 0;
    EVP_DecodeInit(ctx.get());
    const bool ok = EVP_DecodeUpdate(ctx.get(), out.data() + start, &written,
                                     reinterpret_cast<const unsigned char*>(body.data()),
                                     static_cast<int>(body.size())) >= 0 &&
                    EVP_DecodeFinal(ctx.get(), out.data() + start + written, &last) == 1 &&
                    written + last > 0;
    out.resize(ok ? start + static_cast<std::size_t>(written + last) : start);
    return ok;
}

// Reads the PEM file as OpenSSL's file loading reads it: certificates and CRLs,
// anything else skipped, any damaged block a failure. Lines outside blocks are
// ignored, as a block begins only at the start of a line.
std::unique_ptr<Index> readIndex(const std::string& path) {
    auto index = std::make_unique<Index>();
    index->file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!index->file)
        return nullptr;
    const std::optional<std::string> file = readFile(index->file.get());
    if (!file)
        return nullptr;
    const std::string_view text(*file);
    std::vector<unsigned char> der;

    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
        if (at > 0 && text[at - 1] != '\n') {
            at += kBegin.size();
            continue;
        }
        const std::size_t nameStart = at + kBegin.size();
        const std::size_t lineEnd = text.find('\n', nameStart);
        const std::size_t nameEnd = text.find(kDashes, nameStart);
        if (lineEnd == std::string_view::npos || nameEnd == std::string_view::npos ||
            nameEnd > lineEnd) {
            return nullptr;
        }
        const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        const std::string endLine = "-----END " + std::string(name) + "-----";
        const std::size_t endAt = text.find(endLine, lineEnd);
        if (endAt == std::string_view::npos || text[endAt - 1] != '\n')
            return nullptr;
        const std::string_view body = text.substr(lineEnd + 1, endAt - lineEnd - 1);
        at = endAt + endLine.size();

        bool trusted = false;
        if (isCertificateBlock(name, trusted)) {
            der.clear();
            if (!appendBase64(body, der))
                return nullptr;
            ERR_set_mark();
            const std::unique_ptr<X509_NAME, NameFree> subject(subjectOf(der.data(), der.size()));
            int hashed = 0;
            const unsigned long hash =
                subject ? X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &hashed) : 0;
            ERR_pop_to_mark();
            if (hashed != 1)
                return nullptr;
            index->entries.push_back({hash, static_cast<off_t>(lineEnd + 1), body.size(), trusted});
        } else if (name == PEM_STRING_X509_CRL) {
            der.clear();
            if (!appendBase64(body, der))
                return nullptr;
            ++index->crls;
        }
    }
    if (index->entries.empty() && index->crls == 0)
        return nullptr;
    std::stable_sort(
        index->entries.begin(), index->entries.end(),
        [](const Index::Entry& a, const Index::Entry& b) { return a.subjectHash < b.subjectHash; });
    return index;
}

X509* Index::parse(const Entry& entry) const {
    std::string body(entry.length, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        const ssize_t n = ::pread(file.get(), body.data() + got, body.size() - got,
                                  entry.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        got += static_cast<std::size_t>(n);
    }
    std::vector<unsigned char> der;
    if (!appendBase64(body, der))
        return nullptr;
    const unsigned char* p = der.data();
    const long size = static_cast<long>(der.size());
    return entry.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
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
