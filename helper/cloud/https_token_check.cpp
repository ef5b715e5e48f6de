/*
 * Checks an access token by sending it in a GET request and reporting the status, whether a body
 * came back, or the transport error. Each request runs on its own thread, which posts the outcome
 * to the queue. A URL that is refused, or a thread that cannot start, is reported before check()
 * returns instead. The list of workers has no lock, so calls to check() must not overlap.
 */
#include "cloud/https_token_check.h"

#include <curl/curl.h>

#include <string>
#include <system_error>

#include "cloud/http_client.h"

namespace {

const char* const kUserAgent = "kivo-pindo/0.1.0";
const char* const kAPIVersion = "1.0.0";

struct CurlURLFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// True when url parses as an absolute https URL.
bool isFormedHTTPSURL(const std::string& url) {
    std::unique_ptr<CURLU, CurlURLFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    const bool https = std::string(scheme) == "https";
    curl_free(scheme);
    return https;
}

}  // namespace

KivoHTTPSTokenCheck::KivoHTTPSTokenCheck(MainQueue& queue, std::chrono::milliseconds timeout)
    : queue_(queue), timeout_(timeout) {}

KivoHTTPSTokenCheck::~KivoHTTPSTokenCheck() {
    // A check still running posts to the queue; let it finish first.
    for (auto& worker : workers_) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

void KivoHTTPSTokenCheck::check(const Request& check, Completion done) {
    if (!isFormedHTTPSURL(check.url)) {
        Outcome outcome;
        outcome.malformedURL = true;
        done(outcome);
        return;
    }
    KivoHTTP::Request request;
    request.method = "GET";
    request.url = check.url;
    request.headers.push_back({"Authorization", SecureString("Bearer " + check.accessToken.str())});
    request.headers.push_back({"X-API-Version", SecureString(kAPIVersion)});
    request.headers.push_back({"User-Agent", SecureString(kUserAgent)});
    request.timeout = timeout_;

    reapWorkers();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    MainQueue* queue = &queue_;
    // Shared because the catch block below still needs the callback when the thread cannot start.
    auto completion = std::make_shared<Completion>(std::move(done));
    try {
        std::thread thread([queue, finished, completion, request = std::move(request)] {
            auto outcome = std::make_shared<Outcome>();
            try {
                const KivoHTTP::Response response = KivoHTTP::perform(request);
                // An HTTP error is not an exception: a 401 arrives here as status 401, with
                // transportError left unset.
                outcome->status = response.status;
                outcome->hasBody = !response.body.empty();
            } catch (const KivoHTTP::TransportError& error) {
                outcome->transportError = error.description();
            } catch (const std::exception& error) {
                outcome->transportError = error.what();
            } catch (...) {
                outcome->transportError = "unknown error";
            }
            queue->post([completion, outcome] { (*completion)(*outcome); });
            // Set last, after the post, so that reapWorkers() joins only threads with nothing left
            // to wait for.
            finished->store(true);
        });
        workers_.push_back({std::move(thread), finished});
    } catch (const std::system_error& error) {
        Outcome outcome;
        outcome.transportError = error.what();
        (*completion)(outcome);
    }
}

void KivoHTTPSTokenCheck::reapWorkers() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.done->load())
            return false;
        // A finished thread is still joinable, and erasing it unjoined would end the process.
        worker.thread.join();
        return true;
    });
}
