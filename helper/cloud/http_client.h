#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/secure_bytes.h"

// A small synchronous HTTP client on libcurl. Every request gets a fresh easy
// handle: TLS verification on, no redirects, no cookies, no netrc, http and
// https only. When CURL_CA_BUNDLE is set it names the CA file to trust, as for
// the curl tool. Safe to call from worker threads.
//
// The process reads its trust store once (see trust_store.h) and keeps one
// cache of connections and TLS sessions: a request reuses a connection that
// an earlier one left open, or resumes its TLS session; a request with a body
// always opens its own connection (resuming the session), so that a dead kept
// connection never makes libcurl send it twice.
namespace KivoHTTP {

struct Header {
    std::string name;
    SecureString value;  // may carry a bearer token
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    SecureString body;  // sent only when not empty or when the method is POST
    std::chrono::milliseconds timeout{15000};
};

struct Response {
    long status = 0;  // 0 when no HTTP response arrived
    SecureString body;
};

// The request never produced a response: connection refused, TLS failure,
// time-out... description() is libcurl's detailed text and may name the host or
// its address; genericDescription() is the fixed text for the error code and
// names nothing of the request.
class TransportError : public std::runtime_error {
  public:
    TransportError(int curlCode, std::string genericDescription, std::string description,
                   bool timedOut);
    int curlCode() const { return curlCode_; }
    const std::string& genericDescription() const { return genericDescription_; }
    const std::string& description() const { return description_; }
    bool timedOut() const { return timedOut_; }

  private:
    int curlCode_;
    std::string genericDescription_;
    std::string description_;
    bool timedOut_;
};

// Initialises libcurl once per process. perform() calls it too; calling it from
// main before any thread starts is best.
void globalInit();

// Reads the trust store on a worker thread now (which takes no signals), so
// that no request waits for it later; a request that comes first waits for
// that reading, once its connection stands, instead of doing its own.
void prepare();

// Largest response body accepted; a bigger one is a TransportError.
inline constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;

// Runs the request to completion or failure. Throws TransportError, or
// std::invalid_argument for a request that cannot be set up (bad method name).
Response perform(const Request& request);

}  // namespace KivoHTTP
