/*
 * Runs a cpp-httplib server on a loopback port in its own thread and answers requests through a
 * handler the test can replace at any time. The route copies each request into a RecordedRequest,
 * answer() stores it and obtains the reply, and the route copies that into httplib's response. One
 * mutex guards the handler, the records and the stopping flag; one condition variable wakes both
 * tests waiting for requests and replies being held back. A restart is a stop and a start that
 * reuse the port and certificate files.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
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

std::filesystem::path makeTempDirectory() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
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
    : TestHTTPServer(ServerOptions{transport, std::nullopt, {}, true}) {}

TestHTTPServer::TestHTTPServer(const ServerOptions& options)
    : transport_(options.transport), keepAlive_(options.keepAlive) {
    if (transport_ == Transport::https) {
        directory_ = makeTempDirectory();
        KivoTestTLS::Identity identity;
        if (options.identity) {
            // caFile_ stays empty in this case, as the caller knows who signed the certificate.
            identity = *options.identity;
        } else {
            const KivoTestTLS::Credentials credentials = KivoTestTLS::generateLoopbackCredentials();
            caFile_ = directory_ / "ca.pem";
            KivoTestTLS::writeFile(caFile_, credentials.caCertificatePem);
            identity = {credentials.certificatePem, credentials.privateKeyPem};
        }
        certFile_ = directory_ / "chain.pem";
        keyFile_ = directory_ / "key.pem";
        // The server's own certificate must come first in the chain file, with the intermediates
        // after it.
        KivoTestTLS::writeFile(certFile_, identity.certificatePem + options.intermediatesPem);
        KivoTestTLS::writeFile(keyFile_, identity.privateKeyPem);
    }
    start();
}

void TestHTTPServer::start() {
    impl_ = std::make_unique<Impl>();
    if (transport_ == Transport::https) {
        impl_->server = std::make_unique<httplib::SSLServer>(certFile_.c_str(), keyFile_.c_str());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    if (!server.is_valid())
        throw std::runtime_error("test server: invalid set-up");

    // Runs on httplib's worker threads, so several calls may overlap.
    auto route = [this](const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request;
        request.method = in.method;
        request.path = in.path;
        request.query = KivoHTTPCapture::rawQuery(in);
        request.headers = KivoHTTPCapture::clientHeaders(in);
        request.body = in.body;
        request.remotePort = in.remote_port;
        request.tlsResumed = in.ssl != nullptr && SSL_session_reused(in.ssl) == 1;
        const Reply reply = answer(request);
        // The socket is shut before httplib writes, so the response filled in below does not reach
        // the client. Over plain http in.ssl is null and the reply goes out normally.
        if (reply.dropConnection && in.ssl != nullptr)
            ::shutdown(SSL_get_fd(in.ssl), SHUT_RDWR);
        out.status = reply.status;
        for (const auto& [name, value] : reply.headers) out.set_header(name, value);
        // A 204 without a body is left without content, and so without a content type.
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
    if (!keepAlive_)
        server.set_keep_alive_max_count(1);

    // Zero only on the first start. A restart finds the earlier number here and binds it again, so
    // URLs already handed out keep working.
    if (port_ == 0) {
        port_ = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port_)) {
        port_ = -1;
    }
    if (port_ <= 0)
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this, &server] {
        server.listen_after_bind();
        // Lets the wait below end when listening fails; is_running() alone would stay false and
        // the loop would spin forever.
        impl_->listenEnded = true;
    });
    // stop() only works once the accept loop runs; connections made before that
    // wait in the listen backlog.
    while (!server.is_running() && !impl_->listenEnded) std::this_thread::yield();
    if (!server.is_running()) {
        // Joined before the throw, because destroying a thread that is still joinable terminates
        // the process.
        thread_.join();
        throw std::runtime_error("test server: listening failed");
    }
}

void TestHTTPServer::stop() {
    {
        // The flag is set and announced before the server stops: a worker held in answer() has to
        // return first, or the join below would wait for it. Setting it under the mutex keeps a
        // waiter from missing the change between its check and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    impl_->server->stop();
    KivoHTTPAnswer::endAcceptedConnections(port_);
    if (thread_.joinable())
        thread_.join();
}

void TestHTTPServer::restart() {
    stop();
    {
        std::lock_guard lock(mutex_);
        // Left true, it would cut every later delay short and end never() replies at once.
        stopping_ = false;
    }
    start();
}

TestHTTPServer::~TestHTTPServer() {
    // The server thread must be gone before its files are. Removal errors are dropped so that the
    // destructor does not throw.
    stop();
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

// Counts from construction, across restarts too: after three earlier requests, waiting for one
// more takes a count of 4.
bool TestHTTPServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

Reply TestHTTPServer::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The handler is copied and then called without the lock, so it may block or call
        // requests() and setHandler() without a deadlock. A handler replaced meanwhile still
        // finishes the request it began.
        handler = handler_;
    }
    // Announced before the handler runs, so waitForRequests can return while the reply is still
    // pending.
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
        // A stop ends the delay early, so a long one does not hold up the shutdown.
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
    // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, since close may overwrite errno.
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
