/*
 * Puts the helper through whole runs as a child of the simulator and checks what comes out. A test
 * calls run(), which joins the simulator's arguments, the helper's command line and an environment
 * pointing at the fixture's own HTTPS server, then searches the captured output for the three
 * tokens before handing the result back. The line helpers compare whole lines of that result. The
 * server's handler looks at rejectTokens_ on each request, so a test sets it before it calls
 * run().
 */
#pragma once

// The real kivoseltra-pair in local mode under kivo-ble-sim (bluetoothd and a
// phone on a private dbus-daemon), with the device-token check answered by a
// loopback HTTPS server: the fixture and line helpers of these tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/https_test_server.h"
#include "support/process_runner.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

namespace helpertest {

namespace fs = std::filesystem;

inline const std::string kSdkToken = "kbst_5f0c7a9e41d2b8c36e1f0a4d7b9c2e58a3f6d1b4";
inline const std::string kAccessToken = "dev-access-7b1e9c4a2f6d8e0b3c5a";
inline const std::string kRefreshToken = "dev-refresh-2c8f4e6a0b9d1c3e5f7a";

// A newline ends a line rather than separating two: "a\n\nb" gives "a", "" and "b", while "a\n"
// gives only "a". Empty text gives no lines.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

inline bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : linesOf(text)) {
        if (l == line)
            return true;
    }
    return false;
}

// Helper lines only: the simulator's own start with "ble-sim: ".
inline std::vector<std::string> helperErrorLines(const ProcessResult& r) {
    std::vector<std::string> out;
    for (const auto& l : linesOf(r.err)) {
        // Searching from position 0 backwards can only match at the start, so this is a prefix
        // test.
        if (l.rfind("ble-sim: ", 0) != 0)
            out.push_back(l);
    }
    return out;
}

inline int countLines(const std::string& text, const std::string& line) {
    const auto lines = linesOf(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

inline std::string describe(const ProcessResult& r) {
    return "--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

class HelperUnderSim : public ::testing::Test {
  protected:
    HelperUnderSim() : server_(KivoTestHTTP::Transport::https) {
        server_.setHandler([this](const KivoTestHTTP::RecordedRequest& request) {
            // The header is optional. A request without it fails the auth test before the
            // dereference and falls through to the 401, as does any other path or method.
            const auto auth = request.header("Authorization");
            if (request.method == "GET" && request.path == "/fetch_vms" && auth &&
                *auth == "Bearer " + kAccessToken && !rejectTokens_)
                return KivoTestHTTP::Reply(200, "[]");
            return KivoTestHTTP::Reply(401, "{\"error\":\"unauthorized\"}");
        });
    }

    // Runs the helper in local mode under the simulator.
    ProcessResult run(std::vector<std::string> simArgs, std::vector<std::string> helperArgs = {},
                      std::map<std::string, std::optional<std::string>> extraEnvironment = {}) {
        std::vector<std::string> args = std::move(simArgs);
        // The phone hands out the same tokens that the handler accepts and expectNoSecrets() looks
        // for.
        args.insert(args.end(), {"--access-token", kAccessToken, "--refresh-token", kRefreshToken});
        std::vector<std::string> command{helperPath(), "--state-dir", stateDir().string()};
        command.insert(command.end(), helperArgs.begin(), helperArgs.end());
        ProcessOptions options;
        options.environment["KIVO_SDK_TOKEN"] = kSdkToken;
        options.environment["KIVOBRICK_SDK_TOKEN"] = std::nullopt;
        options.environment["KIVO_API_BASE"] = server_.baseURL();
        options.environment["CURL_CA_BUNDLE"] = server_.caFile().string();
        options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
        options.timeout = std::chrono::milliseconds(90000);
        // Applied last, so a test's entry replaces the fixture's: an extra KIVO_SDK_TOKEN wins
        // over kSdkToken.
        for (auto& [name, value] : extraEnvironment) options.environment[name] = value;
        ProcessResult r = runUnderBleSim(args, command, options);
        expectNoSecrets(r);
        return r;
    }

    void expectNoSecrets(const ProcessResult& r) {
        for (const std::string& secret : {kSdkToken, kAccessToken, kRefreshToken}) {
            // A failure prints positions and the stream, not the token itself.
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret on standard output";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret on standard error";
        }
    }

    // Fixed for the fixture's lifetime, so a second run() in the same test finds the state that
    // the first one left.
    fs::path stateDir() const { return temp_.path() / "state"; }

    TempDir temp_;
    KivoTestHTTP::TestHTTPServer server_;
    // When true, even the right token gets the 401.
    bool rejectTokens_ = false;
};

}  // namespace helpertest
