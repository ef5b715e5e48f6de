// kivo-bench-token-check: how long the device-token check takes against a
// server, made as the helper makes it (one fresh libcurl handle per request,
// GET <base>/fetch_vms with its headers, CURL_CA_BUNDLE trusted). One request
// first warms the process up, as the ticket request does in the helper; then
// prints "token_check_ms <median of the next ROUNDS>".
//
//   kivo-bench-token-check BASE-URL [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/http_client.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-bench-token-check BASE-URL [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    KivoHTTP::globalInit();
    KivoHTTP::Request request;
    request.url = std::string(argv[1]) + "/fetch_vms";
    request.headers.push_back({"Authorization", SecureString("Bearer bench-access-token")});
    request.headers.push_back({"X-API-Version", SecureString("1.0.0")});
    request.headers.push_back({"User-Agent", SecureString("kivo-pindo/0.1.0")});

    std::vector<double> times;
    for (int i = 0; i <= rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const KivoHTTP::Response response = KivoHTTP::perform(request);
            if (response.status != 200) {
                std::fprintf(stderr, "kivo-bench-token-check: status %ld\n", response.status);
                return 1;
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kivo-bench-token-check: %s\n", error.what());
            return 1;
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (i > 0)
            times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    std::printf("token_check_ms %.2f\n", median);
    return 0;
}
