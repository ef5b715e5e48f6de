#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/http_answer.h"
#include "common/http_capture.h"
#include "common/test_tls.h"

namespace KivoTestHTTP {
namespace {

using KivoHTTPCapture::sameHeaderName;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw std::runtime_error("BIO_new_mem_buf");
    return bio;
}

std::filesystem::path makeTempDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kivo-test-http-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameHeaderName(key, name))
            return value;
    }
    return std::nullopt;
}

struct TestHTTPServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::atomic<bool> listenEnded = false;
};

TestHTTPServer::TestHTTPServer(Transport transport)
    : transport_(transport), impl_(std::make_unique<Impl>()) {
    if (transport_ == Transport::https) {
        directory_ = makeTempDirectory();
        const KivoTestTLS::Credentials credentials = KivoTestTLS::generateLoopbackCredentials();
        caFile_ = directory_ / "ca.pem";
        KivoTestTLS::writeFile(caFile_, credentials.caCertificatePem);
        auto certBio = memoryBio(credentials.certificatePem);
        std::unique_ptr<X509, X509Free> cert(
            PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        auto keyBio = memoryBio(credentials.privateKeyPem);
        std::unique_ptr<EVP_PKEY, PkeyFree> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (!cert || !key)
            throw std::runtime_error("test server: cannot load credentials");
        // The server takes its own references.
        impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    if (!server.is_valid())
        throw std::runtime_error("test server: invalid set-up");

    auto route = [this](const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request;
        request.method = in.method;
        request.path = in.path;
        request.query = KivoHTTPCapture::rawQuery(in);
        request.headers = KivoHTTPCapture::clientHeaders(in);
        request.body = in.body;
        const Reply reply = answer(request);
        out.status = reply.status;
        for (const auto& [name, value] : reply.headers) out.set_header(name, value);
        if (!reply.body.empty() || reply.status != 204) {
            out.set_content(reply.body, reply.contentType.c_str());
        }
    };
    const std::string any = R"(.*)";
    server.Get(any, route);
    server.Post(any, route);
    server.Put(any, route);
    server.Patch(any, route);
    server.Delete(any, route);
    server.Options(any, route);
    KivoHTTPAnswer::sendAnswersWhole(server);

    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this, &server] {
        server.listen_after_bind();
        impl_->listenEnded = true;
    });
    // stop() only works once the accept loop runs; connections made before that
    // wait in the listen backlog.
    while (!server.is_running() && !impl_->listenEnded) std::this_thread::yield();
    if (!server.is_running()) {
        thread_.join();
        throw std::runtime_error("test server: listening failed");
    }
}

TestHTTPServer::~TestHTTPServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    impl_->server->stop();
    if (thread_.joinable())
        thread_.join();
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

void TestHTTPServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TestHTTPServer::setReply(Reply reply) {
    setHandler([reply](const RecordedRequest&) { return reply; });
}

std::string TestHTTPServer::baseURL() const {
    return std::string(transport_ == Transport::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

std::string TestHTTPServer::localhostURL() const {
    return std::string(transport_ == Transport::https ? "https" : "http") +
           "://localhost:" + std::to_string(port_);
}

std::vector<RecordedRequest> TestHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TestHTTPServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

Reply TestHTTPServer::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    changed_.notify_all();
    Reply reply = handler ? handler(request) : Reply(404, "", "text/plain");
    if (reply.neverAnswer) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
        // The client gave up long ago; whatever is sent now goes nowhere.
        return Reply(503, "", "text/plain");
    }
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    return reply;
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace KivoTestHTTP
