#pragma once

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

// How the loopback servers of the simulators and the tests put their answers on
// the wire. cpp-httplib writes the status line and headers, then the body, in
// two writes; with Nagle's algorithm on, the body waits for the client's delayed
// acknowledgement of the headers (about 40 ms on Linux), which a real backend
// does not cost. So: no Nagle on any accepted socket, and over TLS the socket is
// corked while an answer is written, so that headers and body leave as one
// segment.
namespace KivoHTTPAnswer {

inline void setCork(const httplib::Request& request, int on) {
    if (request.ssl == nullptr)
        return;
    const int fd = SSL_get_fd(request.ssl);
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Call before the server listens. Uses the pre-routing handler and the logger.
inline void sendAnswersWhole(httplib::Server& server) {
    // Set on the listening socket; accepted sockets inherit it.
    server.set_tcp_nodelay(true);
    // The request is read and the answer not yet written.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        setCork(request, 1);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Called once the whole answer is written; uncorking sends what is held.
    // Should an answer ever bypass it, the kernel sends corked data after 200 ms.
    server.set_logger(
        [](const httplib::Request& request, const httplib::Response&) { setCork(request, 0); });
}

// cpp-httplib's stop() leaves every kept-alive connection open until its
// keep-alive time-out (5 s), and waits for it: a client that keeps its
// connections would hold every stop up. A stopping server ends them itself:
// every accepted socket of this process on the server's port is shut down
// (not closed: cpp-httplib still owns the descriptors). Call after stop().
inline void endAcceptedConnections(int port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds))
            continue;
        struct stat info {};
        if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) !=
                0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port ||
            ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening,
                         &flagLength) != 0 ||
            listening != 0) {
            continue;
        }
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(fds);
}

}  // namespace KivoHTTPAnswer
