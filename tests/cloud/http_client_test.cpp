#include "cloud/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/https_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using KivoTestHTTP::Reply;
using KivoTestHTTP::TestHTTPServer;
using KivoTestHTTP::Transport;

namespace {

KivoHTTP::Request get(const std::string& url) {
    KivoHTTP::Request request;
    request.url = url;
    request.timeout = 10s;
    return request;
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyOverTrustedHttps) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(201, R"({"seen":true})"));

    KivoHTTP::Request request = get(server.baseURL() + "/api/thing?x=1");
    request.method = "POST";
    request.headers.push_back({"Content-Type", SecureString("application/json")});
    request.headers.push_back({"Authorization", SecureString("Bearer tok_123")});
    // Large enough that curl would otherwise ask for "100 Continue" first.
    const std::string body = "{\"pad\":\"" + std::string(4000, 'a') + "\"}";
    request.body = SecureString(body);
    const KivoHTTP::Response response = KivoHTTP::perform(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body.str(), R"({"seen":true})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/thing");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok_123");
    EXPECT_FALSE(requests[0].header("Expect").has_value());
    EXPECT_FALSE(requests[0].header("Cookie").has_value());
}

TEST(HttpClient, GetWithoutBodyAndEmptyAnswer) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, ""));
    const KivoHTTP::Response response = KivoHTTP::perform(get(server.baseURL() + "/fetch_vms"));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].body, "");
}

TEST(HttpClient, HttpsWorksForLocalhostName) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(200, "ok"));
    EXPECT_EQ(KivoHTTP::perform(get(server.localhostURL() + "/")).status, 200);
}

TEST(HttpClient, UntrustedCertificateFailsBeforeAnyRequestIsSent) {
    TestHTTPServer server;
    TestHTTPServer other;  // a different CA
    for (const std::optional<std::string>& bundle :
         {std::optional<std::string>(other.caFile().string()), std::optional<std::string>()}) {
        ScopedEnv ca("CURL_CA_BUNDLE", bundle);
        try {
            KivoHTTP::perform(get(server.baseURL() + "/secret"));
            FAIL() << "an untrusted certificate was accepted";
        } catch (const KivoHTTP::TransportError& error) {
            EXPECT_FALSE(error.timedOut());
            EXPECT_NE(error.curlCode(), CURLE_OK);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    TestHTTPServer target(Transport::http);
    TestHTTPServer server(Transport::http);
    server.setReply(
        Reply(302, "", "text/plain").withHeader("Location", target.baseURL() + "/elsewhere"));
    const KivoHTTP::Response response = KivoHTTP::perform(get(server.baseURL() + "/start"));
    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, TimeOutIsFlagged) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply::never());
    KivoHTTP::Request request = get(server.baseURL() + "/slow");
    request.timeout = 300ms;
    try {
        KivoHTTP::perform(request);
        FAIL() << "no time-out";
    } catch (const KivoHTTP::TransportError& error) {
        EXPECT_TRUE(error.timedOut());
        EXPECT_EQ(error.curlCode(), CURLE_OPERATION_TIMEDOUT);
    }
}

TEST(HttpClient, RefusedConnectionGenericTextNamesNoAddress) {
    KivoTestHTTP::RefusingPort refusing;
    const std::string port = std::to_string(refusing.port());
    try {
        KivoHTTP::perform(get("http://127.0.0.1:" + port + "/x"));
        FAIL() << "connected to a refusing port";
    } catch (const KivoHTTP::TransportError& error) {
        EXPECT_FALSE(error.timedOut());
        EXPECT_EQ(error.curlCode(), CURLE_COULDNT_CONNECT);
        EXPECT_EQ(error.genericDescription().find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(error.genericDescription().find(port), std::string::npos);
        EXPECT_FALSE(error.description().empty());
    }
}

TEST(HttpClient, OnlyHttpAndHttpsSchemes) {
    for (const std::string url :
         {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        EXPECT_THROW(KivoHTTP::perform(get(url)), KivoHTTP::TransportError) << url;
    }
}

TEST(HttpClient, OversizedResponseIsRefused) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, std::string(KivoHTTP::kMaxResponseBytes + 1, 'x'), "text/plain"));
    EXPECT_THROW(KivoHTTP::perform(get(server.baseURL() + "/big")), KivoHTTP::TransportError);
}

TEST(HttpClient, NetrcCredentialsAreNotSent) {
    const TempDir home("kivo-netrc");
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, "{}"));
    home.write(".netrc", "machine 127.0.0.1 login someone password hunter2\n");
    ScopedEnv homeEnv("HOME", home.path().string());
    KivoHTTP::perform(get(server.baseURL() + "/"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].header("Authorization").has_value());
}

TEST(HttpClient, InvalidMethodIsRejected) {
    KivoHTTP::Request request = get("http://127.0.0.1:1/");
    request.method = "GET\r\nX: y";
    EXPECT_THROW(KivoHTTP::perform(request), std::invalid_argument);
}

TEST(HttpClient, LoopbackBypassesConfiguredProxies) {
    TestHTTPServer proxy(Transport::http);
    proxy.setReply(Reply(502, "", "text/plain"));
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, "{}"));
    ScopedEnv httpProxy("http_proxy", proxy.baseURL());
    ScopedEnv upperProxy("HTTP_PROXY", proxy.baseURL());
    ScopedEnv noProxy("no_proxy", "example.internal");
    EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/a")).status, 200);
    EXPECT_EQ(KivoHTTP::perform(get(server.localhostURL() + "/b")).status, 200);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(proxy.requests().empty());
}
