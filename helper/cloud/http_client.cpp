#include "cloud/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloud/trust_store.h"

namespace KivoHTTP {
namespace {

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

// Header lines may hold a bearer token: wipe every node before freeing the list.
struct SlistFree {
    void operator()(curl_slist* list) const {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            if (node->data != nullptr)
                OPENSSL_cleanse(node->data, std::char_traits<char>::length(node->data));
        }
        curl_slist_free_all(list);
    }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Collects the response body; grows by copying and wipes what it leaves behind,
// so no stray copy of a token stays in freed memory.
class BodySink {
  public:
    ~BodySink() { wipe(text_); }

    bool append(const char* data, std::size_t size) {
        if (text_.size() + size > kMaxResponseBytes) {
            tooLarge_ = true;
            return false;
        }
        if (text_.size() + size > text_.capacity()) {
            std::string grown;
            grown.reserve(std::max(text_.capacity() * 2, text_.size() + size));
            grown.append(text_);
            wipe(text_);
            text_.swap(grown);
        }
        text_.append(data, size);
        return true;
    }
    bool tooLarge() const { return tooLarge_; }
    SecureString take() {
        SecureString result(std::move(text_));
        text_.clear();
        return result;
    }

  private:
    static void wipe(std::string& text) {
        if (text.capacity() > 0)
            OPENSSL_cleanse(text.data(), text.capacity());
        text.clear();
    }
    std::string text_;
    bool tooLarge_ = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    return sink->append(data, size * count) ? size * count : 0;
}

bool isMethodName(const std::string& method) {
    if (method.empty())
        return false;
    for (char c : method) {
        if (c < 'A' || c > 'Z')
            return false;
    }
    return true;
}

bool hasHeader(const Request& request, std::string_view name) {
    for (const auto& header : request.headers) {
        if (header.name.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(header.name[i])) !=
                std::tolower(static_cast<unsigned char>(name[i]))) {
                same = false;
                break;
            }
        }
        if (same)
            return true;
    }
    return false;
}

HeaderList buildHeaders(const Request& request) {
    HeaderList list;
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr)
            throw std::bad_alloc();
        list.release();
        list.reset(next);
    };
    for (const auto& header : request.headers) {
        SecureString line(header.name + ": " + header.value.str());
        add(line.str());
    }
    // curl would otherwise wait for "100 Continue" before sending a larger body.
    if (!hasHeader(request, "Expect"))
        add("Expect:");
    return list;
}

// Loopback never goes through a proxy: the answer is on this machine, and a
// proxy would see the request's secrets. Other exceptions come from no_proxy.
std::string noProxyList() {
    const char* fromEnvironment = std::getenv("no_proxy");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0')
        fromEnvironment = std::getenv("NO_PROXY");
    std::string list = fromEnvironment != nullptr ? fromEnvironment : "";
    if (list == "*")
        return list;
    if (!list.empty())
        list += ",";
    return list + "localhost,127.0.0.1,::1";
}

// ---- trust and connections ---------------------------------------------------

// Which file the CA file name stands for now: a file replaced (a CA update)
// is read again.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat info {};
    if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
        stamp.exists = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modifiedNanoseconds =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    }
    return stamp;
}

// The trust store of one set of CA sources and the connections and TLS sessions
// made under it. Every request of the process uses the one for the current
// sources; a connection or session made under other trust is never reused,
// because libcurl would not tell them apart.
class Connections {
  public:
    Connections(KivoTrust::Sources sources, FileStamp stamp)
        : sources_(std::move(sources)), stamp_(stamp) {
        share_ = curl_share_init();
        if (share_ == nullptr)
            return;
        const bool ready =
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ready) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    ~Connections() {
        if (share_ != nullptr)
            curl_share_cleanup(share_);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    const KivoTrust::Sources& sources() const { return sources_; }
    bool matches(const KivoTrust::Sources& sources, const FileStamp& stamp) const {
        return sources == sources_ && stamp == stamp_;
    }
    // The trust store, read by the first caller; a second caller meanwhile
    // waits for that reading. nullptr: the sources cannot be used this way.
    const KivoTrust::Store* store() {
        std::call_once(loaded_, [this] {
            auto store = KivoTrust::Store::load(sources_);
            std::lock_guard lock(storeMutex_);
            store_ = std::move(store);
            storeRead_ = true;
        });
        return store_.get();
    }
    // Whether the store was read and could not be used: libcurl then loads the
    // sources itself, and reports why it cannot.
    bool storeFailed() {
        std::lock_guard lock(storeMutex_);
        return storeRead_ && !store_;
    }

    // The shared cache for one transfer at a time: libcurl's shared connection
    // cache is not safe for transfers running at once on several threads, so a
    // transfer that finds it busy goes without (a connection of its own).
    CURLSH* claimShare(std::unique_lock<std::mutex>& claim) {
        if (share_ == nullptr)
            return nullptr;
        claim = std::unique_lock(transfer_, std::try_to_lock);
        return claim.owns_lock() ? share_ : nullptr;
    }

  private:
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Connections*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<Connections*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    KivoTrust::Sources sources_;
    FileStamp stamp_;
    std::once_flag loaded_;
    std::mutex storeMutex_;
    bool storeRead_ = false;
    std::shared_ptr<const KivoTrust::Store> store_;
    CURLSH* share_ = nullptr;
    std::mutex transfer_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Lives as long as the process: a request or a preparation may still run on a
// worker thread while the process ends.
struct ConnectionState {
    std::mutex mutex;
    std::shared_ptr<Connections> current;
};

ConnectionState& connectionState() {
    static auto* state = new ConnectionState;  // NOLINT(cppcoreguidelines-owning-memory)
    return *state;
}

// The connections for the CA sources of this moment, made when they are new.
// Their trust store is read when a connection first needs it, or by prepare().
std::shared_ptr<Connections> currentConnections() {
    KivoTrust::Sources sources = KivoTrust::currentSources();
    const FileStamp stamp = stampOf(sources.caFile);
    ConnectionState& state = connectionState();
    std::lock_guard lock(state.mutex);
    if (!state.current || !state.current->matches(sources, stamp))
        state.current = std::make_shared<Connections>(std::move(sources), stamp);
    return state.current;
}

// Called for each new TLS connection, once the TCP connection stands: the store
// (still being read by prepare(), perhaps) checks the server's chain. Should
// it prove unusable, the connection loads the sources as libcurl would have.
CURLcode useTrustStore(CURL*, void* sslContext, void* user) {
    auto* connections = static_cast<Connections*>(user);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (const KivoTrust::Store* store = connections->store())
        return store->applyTo(context) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    X509_STORE* own = SSL_CTX_get_cert_store(context);
    const KivoTrust::Sources& sources = connections->sources();
    if ((!sources.caFile.empty() && X509_STORE_load_file(own, sources.caFile.c_str()) != 1) ||
        (!sources.caPath.empty() && X509_STORE_load_path(own, sources.caPath.c_str()) != 1)) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

void check(CURLcode code) {
    if (code != CURLE_OK) {
        throw TransportError(code, curl_easy_strerror(code), curl_easy_strerror(code),
                             code == CURLE_OPERATION_TIMEDOUT);
    }
}

}  // namespace

TransportError::TransportError(int curlCode, std::string genericDescription,
                               std::string description, bool timedOut)
    : std::runtime_error(description),
      curlCode_(curlCode),
      genericDescription_(std::move(genericDescription)),
      description_(std::move(description)),
      timedOut_(timedOut) {}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(CURLE_FAILED_INIT, "libcurl initialisation failed",
                                 "libcurl initialisation failed", false);
        }
    });
}

void prepare() {
    globalInit();
    try {
        std::thread([] {
            // Signals are the main queue's to handle, whenever this thread starts.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            try {
                currentConnections()->store();
            } catch (...) {
                // The first request reads the store itself then.
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the first request reads the store.
    }
}

Response perform(const Request& request) {
    if (!isMethodName(request.method))
        throw std::invalid_argument("invalid HTTP method");
    globalInit();

    // Held until the easy handle is gone: both are declared before it.
    const std::shared_ptr<Connections> connections = currentConnections();
    std::unique_lock<std::mutex> shareClaim;
    CURLSH* const share = connections->claimShare(shareClaim);

    EasyHandle easy(curl_easy_init());
    if (!easy)
        throw TransportError(CURLE_FAILED_INIT, "curl_easy_init failed", "curl_easy_init failed",
                             false);
    CURL* handle = easy.get();

    char errorBuffer[CURL_ERROR_SIZE] = {};
    BodySink sink;
    const HeaderList headers = buildHeaders(request);

    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer));
    check(curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    check(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
    if (!connections->storeFailed() &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useTrustStore) == CURLE_OK) {
        // The store stands for the CA file and directory; libcurl loads neither.
        check(curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, connections.get()));
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr));
        check(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    } else if (const char* caBundle = std::getenv("CURL_CA_BUNDLE");
               caBundle != nullptr && *caBundle != '\0') {
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, caBundle));
    }
    if (share != nullptr)
        check(curl_easy_setopt(handle, CURLOPT_SHARE, share));
    const std::string noProxy = noProxyList();
    check(curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody));
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink));

    const bool sendsBody = request.method == "POST" || !request.body.empty();
    if (request.method == "GET" && !sendsBody) {
        check(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
    } else if (request.method == "HEAD") {
        check(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    } else {
        if (request.method != "POST") {
            check(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }
        if (sendsBody) {
            // libcurl sends a request again when a kept connection dies before
            // any answer; a backend may have taken it already. So a request
            // with a body opens its own connection (resuming the TLS session).
            check(curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L));
            // POSTFIELDS points at our buffer without copying it; it outlives the transfer.
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(request.body.str().size())));
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.str().c_str()));
        }
    }

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        const std::string generic =
            sink.tooLarge() ? "response too large" : curl_easy_strerror(result);
        std::string detail = sink.tooLarge() ? generic : std::string(errorBuffer);
        if (detail.empty())
            detail = generic;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        throw TransportError(result, generic, detail, result == CURLE_OPERATION_TIMEDOUT);
    }

    Response response;
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        response.status = status;
    response.body = sink.take();
    return response;
}

}  // namespace KivoHTTP
