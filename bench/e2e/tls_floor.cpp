// kivo-bench-tls-floor: the least one HTTPS request costs against a server
// with the helper's trust: plain OpenSSL on a socket, the trust store (the CA
// file and directory libcurl would use, CURL_CA_BUNDLE honoured) loaded before
// the clock starts; per round a new TCP connection, a full TLS handshake (no
// session resumed), the chain and the name checked, one GET of /fetch_vms with
// the token check's headers and its whole answer read.
//
//   kivo-bench-tls-floor BASE-URL [ROUNDS]
//
// Prints "store_load_ms <reading the trust store>", "cold_request_ms <the
// first request, the trust store read with it>" and "tls_floor_ms <median of
// the ROUNDS after it>".
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cloud/trust_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both fields stay text: the port goes to getaddrinfo as its service string, and host and port are
// joined again for the Host header.
struct Target {
    std::string host;
    std::string port;
};

Target parse(const std::string& url) {
    const std::string prefix = "https://";
    if (url.rfind(prefix, 0) != 0)
        throw std::runtime_error("an https URL is needed");
    std::string rest = url.substr(prefix.size());
    // Without a slash find() gives npos, and substr() then keeps the whole rest.
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    return colon == std::string::npos ? Target{rest, "443"}
                                      : Target{rest.substr(0, colon), rest.substr(colon + 1)};
}

// Returns a connected IPv4 socket that the caller must close. Only the first address resolved is
// tried.
int connectTo(const Target& target) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0)
        throw std::runtime_error("cannot resolve " + target.host);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    // Freed only now, since connect() reads the address out of this list.
    freeaddrinfo(found);
    if (!ok)
        throw std::runtime_error("cannot connect");
    // Turns off Nagle's algorithm, so that a small write is not held back for an acknowledgement
    // and the wait counted as request time.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One request on a new connection; throws unless the answer is a whole 200.
void request(SSL_CTX* ctx, const Target& target) {
    const int fd = connectTo(target);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    in_addr ip{};
    // A literal address has to match an IP entry in the certificate, not a DNS name, and SNI does
    // not allow addresses. So only the name branch sends SNI.
    const bool isIP = inet_pton(AF_INET, target.host.c_str(), &ip) == 1;
    if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        SSL_set1_host(ssl, target.host.c_str());
    }
    // Failures are noted here rather than thrown on the spot, so that a failed handshake, write or
    // read still reaches SSL_free and close below.
    std::string failure;
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
        failure = "TLS handshake or verification failed";
    } else {
        const std::string text = "GET /fetch_vms HTTP/1.1\r\nHost: " + target.host + ":" +
                                 target.port +
                                 "\r\nAuthorization: Bearer bench-access-token\r\n"
                                 "X-API-Version: 1.0.0\r\nUser-Agent: kivo-pindo/0.1.0\r\n"
                                 "Accept: */*\r\n\r\n";
        std::string answer;
        // npos means the blank line after the headers has not been seen yet; from then on this is
        // the byte count of the whole answer.
        std::size_t need = std::string::npos;
        if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0)
            failure = "write failed";
        char buffer[16384];
        // The request does not ask the server to close, so the end is found by counting bytes
        // rather than by waiting for the connection to end.
        while (failure.empty() && (need == std::string::npos || answer.size() < need)) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                failure = "the answer ended early";
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            const auto end = answer.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                const auto length = answer.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". Without that header the body counts as 0
                // and reading stops after the headers.
                const std::size_t body =
                    length == std::string::npos
                        ? 0
                        : std::strtoul(answer.c_str() + length + 16, nullptr, 10);
                // With the blank line found at 120 and a length of 300, need is 120 + 4 + 300 =
                // 424.
                need = end + 4 + body;
            }
        }
        if (failure.empty() && answer.rfind("HTTP/1.1 200", 0) != 0)
            failure = "status other than 200";
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    SSL_free(ssl);
    ::close(fd);
    if (!failure.empty())
        throw std::runtime_error(failure);
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-bench-tls-floor BASE-URL [ROUNDS]\n");
        return 2;
    }
    // atoi gives 0 for text that is no number; the floor of 1 keeps times non-empty, which the
    // median relies on.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    try {
        const Target target = parse(argv[1]);
        // This start serves two figures: coldMs spans the store load, the context setup and the
        // first request, so it includes loadMs.
        const auto cold = Clock::now();
        const auto store = KivoTrust::Store::load(KivoTrust::currentSources());
        if (!store)
            throw std::runtime_error("the CA file cannot be read");
        const double loadMs = millisSince(cold);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Every request() makes its SSL anew and sets no session on it; with the cache off and
        // tickets declined, each round pays for a full handshake.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        // Applied once to the context that all requests share, so the timed rounds do not read the
        // trust store again.
        store->applyTo(ctx);
        request(ctx, target);
        const double coldMs = millisSince(cold);

        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            request(ctx, target);
            times.push_back(millisSince(start));
        }
        SSL_CTX_free(ctx);
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        // Needs the sorted order: 5 rounds take times[2], 4 rounds average times[1] and times[2].
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        std::printf("store_load_ms %.2f\ncold_request_ms %.2f\ntls_floor_ms %.2f\n", loadMs, coldMs,
                    median);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-bench-tls-floor: %s\n", error.what());
        return 1;
    }
    return 0;
}
