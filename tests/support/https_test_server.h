#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/test_tls.h"

// An in-process HTTP or HTTPS server on 127.0.0.1 for tests, on cpp-httplib.
// It records every request and answers each with what the handler says. The
// HTTPS form serves a certificate for 127.0.0.1 and localhost signed by a fresh
// CA; point CURL_CA_BUNDLE at caFile() to trust it (or elsewhere to not trust it).
namespace KivoTestHTTP {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without "?"; empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The client's end of the connection it came on: one port, one connection.
    int remotePort = -1;
    // Over TLS: whether the handshake resumed an earlier session.
    bool tlsResumed = false;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
    Reply() = default;
    Reply(int status, std::string body, std::string contentType = "application/json")
        : status(status), body(std::move(body)), contentType(std::move(contentType)) {}
    // Keeps the connection open without answering until the server stops.
    static Reply never() {
        Reply reply;
        reply.neverAnswer = true;
        return reply;
    }
    // Over https: takes the request, then shuts the connection without an answer.
    static Reply dropped() {
        Reply reply;
        reply.dropConnection = true;
        return reply;
    }
    Reply& withHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    std::chrono::milliseconds delay{0};                        // wait this long before answering
    bool neverAnswer = false;
    bool dropConnection = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Transport { http, https };

struct ServerOptions {
    Transport transport = Transport::https;
    // What to serve over https: the certificate, any intermediates after it,
    // and the key. Absent: a certificate of a fresh CA (caFile()).
    std::optional<KivoTestTLS::Identity> identity;
    std::string intermediatesPem;
    // false: the server closes each connection after its answer.
    bool keepAlive = true;
};

class TestHTTPServer {
  public:
    explicit TestHTTPServer(Transport transport = Transport::https);
    explicit TestHTTPServer(const ServerOptions& options);
    ~TestHTTPServer();
    TestHTTPServer(const TestHTTPServer&) = delete;
    TestHTTPServer& operator=(const TestHTTPServer&) = delete;

    // Answers every request (any method, any path). Default: 404, empty body.
    void setHandler(Handler handler);
    // The same reply to every request.
    void setReply(Reply reply);

    int port() const { return port_; }
    // "http(s)://127.0.0.1:<port>" and "http(s)://localhost:<port>".
    std::string baseURL() const;
    std::string localhostURL() const;
    // The CA certificate (PEM file) that signed the server's certificate; empty for http.
    const std::filesystem::path& caFile() const { return caFile_; }

    // Ends the server, every open connection with it, and listens again on the
    // same port with the same certificate; the recorded requests stay.
    void restart();

    std::vector<RecordedRequest> requests() const;
    // Waits until at least count requests have arrived; false after the limit.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Impl;
    Reply answer(const RecordedRequest& request);
    void start();
    void stop();

    Transport transport_;
    bool keepAlive_ = true;
    std::filesystem::path certFile_;
    std::filesystem::path keyFile_;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path directory_;
    std::filesystem::path caFile_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    bool stopping_ = false;
};

// A loopback port on which nothing accepts: connecting to it is refused. The
// port stays reserved (bound, never listening) for the object's lifetime.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace KivoTestHTTP
