// The trust store read once must trust exactly what libcurl's own loading of
// the same CA file and directory trusts: every case runs against a real TLS
// server on loopback, through the store and through plain libcurl.
#include "cloud/trust_store.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/http_client.h"
#include "common/test_tls.h"
#include "support/https_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using KivoTestHTTP::Reply;
using KivoTestHTTP::ServerOptions;
using KivoTestHTTP::TestHTTPServer;
using KivoTestTLS::CertificateSpec;
using KivoTestTLS::Identity;

namespace {

// These deleters let unique_ptr release the C handles on every path out of a function.
struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Reads the first certificate in the text, or gives null if there is none to read. The BIO refers
// to pem's own memory without copying it, which works because it is gone before the function
// returns.
std::unique_ptr<X509, X509Free> parse(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The certificate as "TRUSTED CERTIFICATE", its use for TLS servers rejected
// or, without rejection, with no trust settings at all.
std::string trustedForm(const std::string& pem, bool rejectForServers) {
    auto cert = parse(pem);
    // The reject entry is kept in the trust settings next to the certificate, not in its signed
    // part, so the certificate and its signature stay the same.
    if (rejectForServers)
        X509_add1_reject_object(cert.get(), OBJ_nid2obj(NID_server_auth));
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The AUX form is what writes the trust settings and the TRUSTED CERTIFICATE header; the plain
    // PEM writer would leave both out.
    PEM_write_bio_X509_AUX(bio.get(), cert.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied into the string before the
    // BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Puts a carriage return before each newline: "a\nb\n" becomes "a\r\nb\r\n". The text must not
// have CRLF ends already, or they would be doubled.
std::string withCRLF(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A CA directory as c_rehash makes it: each certificate under its subject hash.
void writeHashedDirectory(const fs::path& dir, const std::vector<std::string>& pems) {
    fs::create_directories(dir);
    for (const std::string& pem : pems) {
        auto cert = parse(pem);
        // The hash is 32 bits wide, so it prints as 8 hex digits and fits with its terminator.
        char hash[16];
        std::snprintf(
            hash, sizeof hash, "%08lx",
            X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
        // OpenSSL tries hash.0, hash.1 and so on until a number is missing. Certificates with the
        // same subject share a hash and therefore take the next free number, without gaps.
        int n = 0;
        while (fs::exists(dir / (std::string(hash) + "." + std::to_string(n)))) ++n;
        KivoTestTLS::writeFile(dir / (std::string(hash) + "." + std::to_string(n)), pem);
    }
}

// libcurl calls this with its new SSL context before the handshake. Any result but CURLE_OK ends
// the transfer with that code, so a store that can't be applied shows up as CURLE_SSL_CERTPROBLEM
// and not as a verification failure.
CURLcode applyStore(CURL*, void* sslContext, void* store) {
    return static_cast<const KivoTrust::Store*>(store)->applyTo(static_cast<SSL_CTX*>(sslContext))
               ? CURLE_OK
               : CURLE_SSL_CERTPROBLEM;
}

// One GET with peer and host verification on. With store: libcurl loads no CA
// itself and the store checks the chain; without: libcurl loads file and dir.
CURLcode get(const std::string& url, const KivoTrust::Store* store, const std::string& file,
             const std::string& dir) {
    // A new handle for each call has no kept connection, so each call makes its own handshake and
    // its result is a fresh trust decision.
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Keeps a proxy set in the environment from getting between the test and the loopback server.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Drops the body. The callback has to return the full size, as libcurl takes anything less for
    // a write error. The plus sign turns the lambda into the function pointer that a variadic call
    // needs.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    if (store != nullptr) {
        // Null replaces the paths built into libcurl. With those left in place, a certificate
        // could be trusted through them and the store's own answer would be hidden.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, applyStore);
        // The store is passed as a bare pointer, so the caller has to keep it alive during the
        // call; the transfer is finished when get returns.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
    } else {
        // An empty string means no source. It is turned into null because libcurl would take an
        // empty string for a path.
        curl_easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
    }
    return curl_easy_perform(h);
}

// Issues the roots and the intermediate once for the suite, and the tests share them without
// changing them. Tables that use these certificates are built inside the test bodies, because the
// pointers are still null while static objects are initialized.
class TrustStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        KivoHTTP::globalInit();
        CertificateSpec rootSpec;
        rootSpec.commonName = "Kivo test root A";
        rootSpec.isCA = true;
        // A path length of 1 leaves room for one intermediate CA between this root and a server
        // certificate, which the chain cases need.
        rootSpec.pathLength = 1;
        rootA_ = new Identity(KivoTestTLS::issue(rootSpec, nullptr));
        // Same subject, another key: a chain must still find the right one.
        rootAOtherKey_ = new Identity(KivoTestTLS::issue(rootSpec, nullptr));
        // The rest of the specification is kept, so root B differs from root A in its name and key
        // but is a CA of the same kind.
        rootSpec.commonName = "Kivo test root B";
        rootB_ = new Identity(KivoTestTLS::issue(rootSpec, nullptr));
        CertificateSpec middleSpec;
        middleSpec.commonName = "Kivo test intermediate";
        middleSpec.isCA = true;
        intermediate_ = new Identity(KivoTestTLS::issue(middleSpec, rootA_));
    }
    static void TearDownTestSuite() {
        for (Identity* id : {rootA_, rootAOtherKey_, rootB_, intermediate_}) delete id;
    }

    // A server of a certificate for 127.0.0.1 and localhost that issuer signed.
    static std::unique_ptr<TestHTTPServer> serverUnder(const Identity& issuer) {
        // The default specification, signed by the given issuer. Only the leaf's identity is given
        // to the server, so an intermediate as issuer would not be sent along.
        ServerOptions options;
        options.identity = KivoTestTLS::issue(CertificateSpec{}, &issuer);
        auto server = std::make_unique<TestHTTPServer>(options);
        server->setReply(Reply(200, "{}"));
        return server;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; tests borrow them.
    static Identity* rootA_;
    static Identity* rootAOtherKey_;
    static Identity* rootB_;
    static Identity* intermediate_;
};

Identity* TrustStore::rootA_ = nullptr;
Identity* TrustStore::rootAOtherKey_ = nullptr;
Identity* TrustStore::rootB_ = nullptr;
Identity* TrustStore::intermediate_ = nullptr;

// Text of the CA file that is used when the environment names none. If that file can't be opened
// the result is empty, and the case that uses it is left with root A alone.
std::string systemBundle() {
    // The lambda limits the unset variable to this one call.
    const KivoTrust::Sources defaults = [] {
        ScopedEnv none("CURL_CA_BUNDLE", std::nullopt);
        return KivoTrust::currentSources();
    }();
    std::string text;
    if (std::FILE* f = std::fopen(defaults.caFile.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace

// Each case starts a server with its own leaf certificate, writes the CA file and directory, and
// connects through plain libcurl and through the store. The table states what libcurl should
// decide; the store is then held to libcurl's result, not to the table, so a change in libcurl's
// behaviour and a difference in the store fail on separate lines.
TEST_F(TrustStore, TrustsWhatLibcurlTrustsForTheSameFileAndDirectory) {
    // Who signs the server's certificate, or what is wrong with it. The last two are signed by
    // root A, so their chain is good and only the name or the dates can be refused.
    enum class Leaf { byRoot, byIntermediate, byRootB, selfSigned, otherName, expired };
    const struct {
        const char* what;
        Leaf leaf;
        // Without it the server sends its leaf alone, and the client has to find the issuer in its
        // own file or directory.
        bool sendsIntermediate;
        // The pieces are joined in this order, which matters where two roots share a subject: the
        // one with the wrong key comes first and must not end the search. Pieces may also be other
        // text. An indented BEGIN line, for one, does not start a PEM block.
        std::vector<std::string> file;       // PEM blocks of the CA file
        std::vector<std::string> directory;  // certificates of the CA directory
        // An intermediate alone in the file is enough, as libcurl accepts a chain that ends at any
        // certificate it was given, self-signed or not.
        bool trusted;
    } cases[] = {
        {"root in the file", Leaf::byRoot, false, {rootA_->certificatePem}, {}, true},
        {"other root in the file", Leaf::byRoot, false, {rootB_->certificatePem}, {}, false},
        {"chain through an intermediate the server sends",
         Leaf::byIntermediate,
         true,
         {rootA_->certificatePem},
         {},
         true},
        {"intermediate missing", Leaf::byIntermediate, false, {rootA_->certificatePem}, {}, false},
        {"intermediate alone in the file (partial chain)",
         Leaf::byIntermediate,
         false,
         {intermediate_->certificatePem},
         {},
         true},
        {"self-signed server", Leaf::selfSigned, false, {rootA_->certificatePem}, {}, false},
        {"name not in the certificate",
         Leaf::otherName,
         false,
         {rootA_->certificatePem},
         {},
         false},
        {"expired certificate", Leaf::expired, false, {rootA_->certificatePem}, {}, false},
        {"same subject with another key first",
         Leaf::byRoot,
         false,
         {rootAOtherKey_->certificatePem, rootA_->certificatePem},
         {},
         true},
        {"root only in the directory",
         Leaf::byRoot,
         false,
         {rootB_->certificatePem},
         {rootA_->certificatePem},
         true},
        {"other root in the directory",
         Leaf::byRoot,
         false,
         {rootB_->certificatePem},
         {rootB_->certificatePem},
         false},
        {"root after the system's certificates",
         Leaf::byRoot,
         false,
         {systemBundle(), rootA_->certificatePem},
         {},
         true},
        {"root among other lines, with CRLF line ends",
         Leaf::byRoot,
         false,
         {"# local CAs\n", withCRLF(rootB_->certificatePem), "  -----BEGIN CERTIFICATE-----\n",
          withCRLF(rootA_->certificatePem), "end\n"},
         {},
         true},
        {"root as a trusted certificate",
         Leaf::byRoot,
         false,
         {trustedForm(rootA_->certificatePem, false)},
         {},
         true},
        {"root rejected for servers",
         Leaf::byRoot,
         false,
         {trustedForm(rootA_->certificatePem, true)},
         {},
         false},
        {"leaf from another root next to a trusted one",
         Leaf::byRootB,
         false,
         {rootA_->certificatePem, intermediate_->certificatePem},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so the names or dates set for one leaf don't carry over to the next.
        CertificateSpec leafSpec;
        Identity leaf;
        switch (c.leaf) {
            case Leaf::byRoot:
                leaf = KivoTestTLS::issue(leafSpec, rootA_);
                break;
            case Leaf::byIntermediate:
                leaf = KivoTestTLS::issue(leafSpec, intermediate_);
                break;
            case Leaf::byRootB:
                leaf = KivoTestTLS::issue(leafSpec, rootB_);
                break;
            case Leaf::selfSigned:
                leaf = KivoTestTLS::issue(leafSpec, nullptr);
                break;
            case Leaf::otherName:
                // Both names are changed, so nothing in the certificate matches the loopback
                // address in the URL.
                leafSpec.altNames = "DNS:other.example";
                leafSpec.commonName = "other.example";
                leaf = KivoTestTLS::issue(leafSpec, rootA_);
                break;
            case Leaf::expired:
                // The validity runs from 172800 to 86400 seconds before now, so it ended a day
                // ago.
                leafSpec.notBeforeSeconds = -2 * 24 * 3600;
                leafSpec.notAfterSeconds = -24 * 3600;
                leaf = KivoTestTLS::issue(leafSpec, rootA_);
                break;
        }
        ServerOptions options;
        options.identity = leaf;
        if (c.sendsIntermediate)
            options.intermediatesPem = intermediate_->certificatePem;
        TestHTTPServer server(options);
        server.setReply(Reply(200, "{}"));

        const TempDir dir("kivo-trust");
        std::string fileText;
        for (const std::string& pem : c.file) fileText += pem;
        const fs::path file = dir.path() / "bundle.pem";
        KivoTestTLS::writeFile(file, fileText);
        const fs::path directory = dir.path() / "certs";
        // A case without directory certificates still gets an empty directory, so both sources
        // exist in each case.
        writeHashedDirectory(directory, c.directory);

        const auto store = KivoTrust::Store::load({file.string(), directory.string()});
        // Has to stop the test: get takes a null store as the request to use plain libcurl, and
        // the comparison below would no longer be about the store.
        ASSERT_NE(store, nullptr);
        const std::string url = server.baseURL() + "/";
        // The reference result, from the same file and directory the store was loaded from.
        const CURLcode byLibcurl = get(url, nullptr, file.string(), directory.string());
        const CURLcode byStore = get(url, store.get(), "", "");
        // Compared as yes or no, since the table doesn't say which error a refusal gives. The next
        // check compares the exact codes, so the store must also fail for the same reason.
        EXPECT_EQ(byLibcurl == CURLE_OK, c.trusted) << curl_easy_strerror(byLibcurl);
        EXPECT_EQ(byStore, byLibcurl) << curl_easy_strerror(byStore);
        // A second connection finds the certificates the first one parsed.
        EXPECT_EQ(get(url, store.get(), "", ""), byLibcurl);
    }
}

// Goes through the client instead of a bare handle: the CA file has to be taken from
// CURL_CA_BUNDLE as it is at each request, not as it was at the first.
TEST_F(TrustStore, TheClientTrustsTheCAFileNamedByTheEnvironment) {
    const auto server = serverUnder(*rootA_);
    const TempDir dir("kivo-trust");
    const fs::path trusting = dir.path() / "a.pem";
    const fs::path other = dir.path() / "b.pem";
    KivoTestTLS::writeFile(trusting, rootA_->certificatePem);
    KivoTestTLS::writeFile(other, rootB_->certificatePem);

    KivoHTTP::Request request;
    request.url = server->baseURL() + "/";
    {
        // The block ends this setting before the loop below makes its own.
        ScopedEnv ca("CURL_CA_BUNDLE", trusting.string());
        EXPECT_EQ(KivoHTTP::perform(request).status, 200);
    }
    // Without CURL_CA_BUNDLE: the system's CAs, which know nothing of root A.
    for (const std::optional<std::string>& bundle :
         {std::optional<std::string>(other.string()), std::optional<std::string>(),
          std::optional<std::string>("")}) {
        // Covers a file with another root, no variable, and an empty variable, which counts as
        // unset.
        ScopedEnv ca("CURL_CA_BUNDLE", bundle);
        EXPECT_THROW(KivoHTTP::perform(request), KivoHTTP::TransportError)
            << bundle.value_or("(unset)");
    }
    // Just the first request arrived. The refused ones fail before any HTTP is sent, and none of
    // them went out over a connection left from the accepted one.
    EXPECT_EQ(server->requests().size(), 1u);
}

// The path and the variable stay the same while the file behind them changes from root B to root A
// and back, so a store kept for that path has to notice the change by itself.
TEST_F(TrustStore, AReplacedCAFileIsReadAgain) {
    const auto server = serverUnder(*rootA_);
    const TempDir dir("kivo-trust");
    const fs::path file = dir.path() / "bundle.pem";
    KivoTestTLS::writeFile(file, rootB_->certificatePem);
    ScopedEnv ca("CURL_CA_BUNDLE", file.string());

    KivoHTTP::Request request;
    request.url = server->baseURL() + "/";
    EXPECT_THROW(KivoHTTP::perform(request), KivoHTTP::TransportError);
    // As a CA update replaces the bundle: a new file under the old name.
    const fs::path next = dir.path() / "next.pem";
    KivoTestTLS::writeFile(next, rootA_->certificatePem);
    // Renaming within one directory swaps the file in one step, so the name never stands for a
    // half-written bundle.
    fs::rename(next, file);
    EXPECT_EQ(KivoHTTP::perform(request).status, 200);
    // And back: what was trusted stops being trusted, kept connection or not.
    KivoTestTLS::writeFile(next, rootB_->certificatePem + "\n");
    // This bundle has the same certificate as the first but one more newline, so it is not a
    // byte-for-byte copy of a file seen before.
    fs::rename(next, file);
    EXPECT_THROW(KivoHTTP::perform(request), KivoHTTP::TransportError);
    // The one request is that of the middle step; neither refusal reached the server as HTTP.
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(TrustStore, TrustsWhatItsFileHeldWhenRead) {
    const auto server = serverUnder(*rootA_);
    const TempDir dir("kivo-trust");
    const fs::path file = dir.path() / "bundle.pem";
    // Root A comes second and is the one the server needs, so the store has to get past the first
    // certificate.
    KivoTestTLS::writeFile(file, rootB_->certificatePem + rootA_->certificatePem);
    const auto store = KivoTrust::Store::load({file.string(), ""});
    ASSERT_NE(store, nullptr);
    // Both blocks are counted before any chain has asked for them.
    EXPECT_EQ(store->certificateCount(), 2u);
    // Certificates are read when a chain first needs them: from the file as it
    // was, not from what now has its name.
    fs::remove(file);
    // Removed and written anew, not overwritten. A store that went back to the name would find
    // root B alone and refuse the server.
    KivoTestTLS::writeFile(file, rootB_->certificatePem);
    EXPECT_EQ(get(server->baseURL() + "/", store.get(), "", ""), CURLE_OK);
}

// A CA file the store does not take (one far larger than any CA file) is left
// to libcurl, which trusts what it holds: while the store is first read, and
// once it is known not to be usable.
TEST_F(TrustStore, ACAFileTheStoreRefusesIsLoadedAsLibcurlLoadsIt) {
    const auto server = serverUnder(*rootA_);
    const TempDir dir("kivo-trust");
    const fs::path file = dir.path() / "bundle.pem";
    // Each filler line is 2 + 1021 + 1 = 1024 bytes, so 33 MiB takes 33792 of them. Being outside
    // a PEM block, they don't change what the file trusts.
    const std::string filler = "# " + std::string(1021, 'x') + "\n";
    std::string text;
    text.reserve(33 * 1024 * 1024);
    while (text.size() < 33u * 1024 * 1024) text += filler;
    // The only certificate stands at the very end, so whoever accepts the server has read the
    // whole file.
    KivoTestTLS::writeFile(file, text + rootA_->certificatePem);
    EXPECT_EQ(KivoTrust::Store::load({file.string(), ""}), nullptr);

    ScopedEnv ca("CURL_CA_BUNDLE", file.string());
    KivoHTTP::Request request;
    request.url = server->baseURL() + "/";
    // Both rounds must succeed, so a refusal that is remembered must still lead to libcurl's own
    // loading.
    for (int i = 0; i < 2; ++i) {
        // A new connection each time: the first one is closed on the server.
        if (i > 0)
            server->restart();
        EXPECT_EQ(KivoHTTP::perform(request).status, 200) << i;
    }
}

// For each broken file the client must report the very error code plain libcurl gives. The
// server's issuer is root A, so a reader that skipped over the damage in the last case would
// wrongly accept it.
TEST_F(TrustStore, AnUnusableCAFileFailsAsLibcurlFailsWithIt) {
    const auto server = serverUnder(*rootA_);
    const std::string block = rootA_->certificatePem;
    // The BEGIN line with its newline takes 28 characters, so offset 40 lies in the first line of
    // base64; four characters are replaced by four others that base64 doesn't have, and the length
    // stays the same. The cut-off block has no END line. In the last case one bad block makes the
    // whole file unusable, even after a good one.
    const struct {
        const char* what;
        std::optional<std::string> text;  // nullopt: no file at all
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"no PEM block", "not a certificate\n"},
        {"damaged base64", block.substr(0, 40) + "!!!!" + block.substr(44)},
        {"cut off", block.substr(0, block.size() / 2)},
        {"damaged certificate after a good one",
         block + "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir("kivo-trust");
        const fs::path file = dir.path() / "bundle.pem";
        if (c.text)
            KivoTestTLS::writeFile(file, *c.text);
        EXPECT_EQ(KivoTrust::Store::load({file.string(), ""}), nullptr);

        const std::string url = server->baseURL() + "/";
        // Taken first, as the code the client's error is compared with.
        const CURLcode byLibcurl = get(url, nullptr, file.string(), "");
        EXPECT_NE(byLibcurl, CURLE_OK);
        ScopedEnv ca("CURL_CA_BUNDLE", file.string());
        KivoHTTP::Request request;
        request.url = url;
        // Written out instead of EXPECT_THROW because the error's code is needed. An exception of
        // another type isn't caught here and fails the test.
        try {
            KivoHTTP::perform(request);
            ADD_FAILURE() << "accepted";
        } catch (const KivoHTTP::TransportError& error) {
            EXPECT_EQ(error.curlCode(), byLibcurl) << error.description();
        }
    }
    // Checked once after all cases: no request got through in any of them.
    EXPECT_TRUE(server->requests().empty());
}

// Needs no server or certificates, as it compares paths only. The expected defaults come from the
// running libcurl, so the test doesn't depend on where a system keeps its CAs.
TEST(TrustSources, AreLibcurlsDefaultsWithTheEnvironmentsFile) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The age tells which fields the structure has. An older library returns a shorter one, so
    // this must stop the test before cainfo and capath are read.
    ASSERT_GE(info->age, CURLVERSION_NINTH);
    // libcurl gives null where no default was built in; the sources are expected to hold an empty
    // string then.
    const std::string defaultFile = info->cainfo ? info->cainfo : "";
    const std::string defaultPath = info->capath ? info->capath : "";
    const struct {
        std::optional<std::string> bundle;
        std::string file;
    } cases[] = {
        {std::nullopt, defaultFile},
        {"", defaultFile},
        {"/tmp/elsewhere.pem", "/tmp/elsewhere.pem"},
    };
    for (const auto& c : cases) {
        ScopedEnv ca("CURL_CA_BUNDLE", c.bundle);
        const KivoTrust::Sources sources = KivoTrust::currentSources();
        EXPECT_EQ(sources.caFile, c.file);
        // The directory stays, as it does for libcurl when only the file is set.
        EXPECT_EQ(sources.caPath, defaultPath);
    }
}
