// kivo-bench-token-check: the helper's device-token check, timed as the helper
// runs it: the HTTPS token check on an sd-event main queue, from check() to
// the completion on the queue. A request to BASE-URL first does what the
// ticket does in cloud mode (the trust store read, a connection to the
// backend left open); the check then goes to the same server under its other
// name (127.0.0.1 and localhost), as the API origin is another host than the
// backend in use: a new connection, the trust store already loaded. A second
// check to that name finds the first one's connection.
//
//   kivo-bench-token-check BASE-URL
//
// Prints "token_check_ms <new connection>" and "token_check_kept_ms <kept one>".
#include <chrono>
#include <cstdio>
#include <string>

#include "cloud/http_client.h"
#include "cloud/https_token_check.h"
#include "platform/sd_event_main_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same server under its other loopback name.
std::string otherName(std::string url) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"//127.0.0.1", "//localhost"},
          {"//localhost", "//127.0.0.1"}}) {
        if (const auto at = url.find(from); at != std::string::npos)
            return url.replace(at, from.size(), to);
    }
    return url;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-bench-token-check BASE-URL\n");
        return 2;
    }
    const std::string base = argv[1];
    KivoHTTP::globalInit();
    SdEventMainQueue queue;
    try {
        KivoHTTP::Request ticketLike;
        ticketLike.url = base + "/fetch_vms";
        ticketLike.headers.push_back({"Authorization", SecureString("Bearer bench-access-token")});
        ticketLike.headers.push_back({"User-Agent", SecureString("kivo-pindo/0.1.0")});
        if (KivoHTTP::perform(ticketLike).status != 200) {
            std::fprintf(stderr, "kivo-bench-token-check: the server refused the first request\n");
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-bench-token-check: %s\n", error.what());
        return 1;
    }

    KivoHTTPSTokenCheck check(queue);
    const KivoTokenCheck::Request request{otherName(base) + "/fetch_vms",
                                          SecureString("bench-access-token")};
    double fresh = 0;
    double kept = 0;
    int status = 1;
    auto finish = [&](const KivoTokenCheck::Outcome& outcome) {
        if (outcome.transportError || outcome.status != 200) {
            std::fprintf(stderr, "kivo-bench-token-check: %s (status %ld)\n",
                         outcome.transportError.value_or("refused").c_str(), outcome.status);
            return false;
        }
        return true;
    };
    const auto first = Clock::now();
    check.check(request, [&](const KivoTokenCheck::Outcome& outcome) {
        fresh = millisSince(first);
        if (!finish(outcome)) {
            queue.stop(1);
            return;
        }
        const auto second = Clock::now();
        check.check(request, [&, second](const KivoTokenCheck::Outcome& again) {
            kept = millisSince(second);
            status = finish(again) ? 0 : 1;
            queue.stop(status);
        });
    });
    queue.run();
    if (status == 0)
        std::printf("token_check_ms %.2f\ntoken_check_kept_ms %.2f\n", fresh, kept);
    return status;
}
