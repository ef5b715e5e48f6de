#pragma once

// Loopback HTTPS servers standing in for the two API origins. They start before
// any test (a gtest environment) because the helper reads its origins once per
// process, on first use. Every rig of the executable then checks tokens over
// HTTPS, as the run modes do.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../ble/pairer_rig.h"
#include "cloud/http_client.h"
#include "cloud/https_token_check.h"
#include "support/https_test_server.h"

namespace pairertest {

class VerificationServers : public ::testing::Environment {
  public:
    enum class Layout {
        // Both origins served and trusted.
        bothTrusted,
        // The default origin refuses connections; the alternative one serves a
        // certificate nobody trusts.
        refusedAndUntrusted,
    };

    explicit VerificationServers(Layout layout) : layout_(layout) {}

    void SetUp() override {
        KivoHTTP::globalInit();
        trusted = std::make_unique<KivoTestHTTP::TestHTTPServer>(KivoTestHTTP::Transport::https);
        other = std::make_unique<KivoTestHTTP::TestHTTPServer>(KivoTestHTTP::Transport::https);
        refusing = std::make_unique<KivoTestHTTP::RefusingPort>();
        bundle_ = trusted->caFile().parent_path() / "trusted-bundle.pem";
        std::ofstream out(bundle_);
        out << std::ifstream(trusted->caFile()).rdbuf();
        if (layout_ == Layout::bothTrusted) {
            out << "\n" << std::ifstream(other->caFile()).rdbuf();
            defaultOrigin = trusted->baseURL();
        } else {
            defaultOrigin = "https://127.0.0.1:" + std::to_string(refusing->port());
        }
        alternativeOrigin = other->baseURL();
        out.close();
        ::setenv("KIVO_API_BASE", defaultOrigin.c_str(), 1);
        ::setenv("KIVO_API_BASE_ALT", alternativeOrigin.c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", bundle_.c_str(), 1);
        defaultTokenCheck() = [](MainQueue& queue, std::chrono::milliseconds timeout) {
            return std::make_shared<KivoHTTPSTokenCheck>(queue, timeout);
        };
    }

    void TearDown() override {
        trusted.reset();
        other.reset();
        refusing.reset();
    }

    std::unique_ptr<KivoTestHTTP::TestHTTPServer> trusted;  // the default origin when trusted
    std::unique_ptr<KivoTestHTTP::TestHTTPServer> other;    // the alternative origin
    std::unique_ptr<KivoTestHTTP::RefusingPort> refusing;
    std::string defaultOrigin;
    std::string alternativeOrigin;

  private:
    Layout layout_;
    std::filesystem::path bundle_;
};

}  // namespace pairertest
