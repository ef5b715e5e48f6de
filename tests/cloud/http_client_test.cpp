#include "cloud/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

// ---- one connection cache for the process ------------------------------------

namespace {

KivoHTTP::Request post(const std::string& url, const std::string& body) {
    KivoHTTP::Request request = get(url);
    request.method = "POST";
    request.body = SecureString(body);
    return request;
}

}  // namespace

TEST(HttpConnections, LaterRequestsGoOutOnTheKeptConnection) {
    for (const Transport transport : {Transport::https, Transport::http}) {
        TestHTTPServer server(transport);
        ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
        server.setReply(Reply(200, "{}"));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/n")).status, 200);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
        EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
    }
}

TEST(HttpConnections, ARequestWithABodyOpensItsOwnConnectionAndResumesTheSession) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(200, "{}"));
    EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/ticket")).status, 200);
    EXPECT_EQ(KivoHTTP::perform(post(server.baseURL() + "/submit", "{\"a\":1}")).status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].tlsResumed);
    EXPECT_NE(requests[1].remotePort, requests[0].remotePort);
    EXPECT_TRUE(requests[1].tlsResumed);
}

TEST(HttpConnections, ABodyIsNeverSentTwiceWhenTheConnectionDies) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setHandler([](const KivoTestHTTP::RecordedRequest& request) {
        return request.method == "POST" ? Reply::dropped() : Reply(200, "{}");
    });
    // Leaves a connection open for the POST to find.
    EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/warm")).status, 200);
    EXPECT_THROW(KivoHTTP::perform(post(server.baseURL() + "/submit", "{\"once\":true}")),
                 KivoHTTP::TransportError);
    std::size_t posts = 0;
    for (const auto& request : server.requests()) posts += request.method == "POST";
    EXPECT_EQ(posts, 1u);
}

TEST(HttpConnections, AConnectionTheServerClosedIsReplacedWithoutAFailure) {
    enum class Ending { closedAfterEachAnswer, serverRestarted };
    for (const Ending ending : {Ending::closedAfterEachAnswer, Ending::serverRestarted}) {
        KivoTestHTTP::ServerOptions options;
        options.keepAlive = ending != Ending::closedAfterEachAnswer;
        TestHTTPServer server(options);
        ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
        server.setReply(Reply(200, "{}"));
        for (int i = 0; i < 4; ++i) {
            if (ending == Ending::serverRestarted && i > 0)
                server.restart();
            const KivoHTTP::Request request =
                i % 2 ? post(server.baseURL() + "/p", "{}") : get(server.baseURL() + "/g");
            EXPECT_EQ(KivoHTTP::perform(request).status, 200) << i;
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 4u);
        for (std::size_t i = 1; i < requests.size(); ++i)
            EXPECT_NE(requests[i].remotePort, requests[i - 1].remotePort) << i;
        // A server that lives on resumes the sessions of its earlier connections.
        if (ending == Ending::closedAfterEachAnswer) {
            EXPECT_TRUE(requests[3].tlsResumed);
        }
    }
}

TEST(HttpConnections, AKeptConnectionIsNotReusedUnderOtherTrust) {
    TestHTTPServer server;
    TestHTTPServer other;
    server.setReply(Reply(200, "{}"));
    {
        ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
        EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/trusted")).status, 200);
    }
    // The connection and the TLS session made above were checked against
    // another CA: neither may carry a request that this one must refuse.
    ScopedEnv ca("CURL_CA_BUNDLE", other.caFile().string());
    EXPECT_THROW(KivoHTTP::perform(get(server.baseURL() + "/refused")), KivoHTTP::TransportError);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpConnections, RequestsFromSeveralThreadsAtOnceAllSucceed) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(200, "{\"ok\":true}").after(5ms));
    constexpr int kThreads = 4;
    constexpr int kEach = 6;
    std::atomic<int> succeeded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const KivoHTTP::Request request = (t + i) % 3 == 0
                                                      ? post(server.baseURL() + "/p", "{}")
                                                      : get(server.baseURL() + "/g");
                try {
                    const KivoHTTP::Response response = KivoHTTP::perform(request);
                    if (response.status == 200 && response.body.str() == "{\"ok\":true}")
                        ++succeeded;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), kThreads * kEach);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(HttpConnections, AKeptConnectionKeepsTheRequestsTimeOut) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setHandler([](const KivoTestHTTP::RecordedRequest& request) {
        return request.path == "/slow" ? Reply::never() : Reply(200, "{}");
    });
    EXPECT_EQ(KivoHTTP::perform(get(server.baseURL() + "/fast")).status, 200);
    KivoHTTP::Request slow = get(server.baseURL() + "/slow");
    slow.timeout = 300ms;
    try {
        KivoHTTP::perform(slow);
        FAIL() << "no time-out";
    } catch (const KivoHTTP::TransportError& error) {
        EXPECT_TRUE(error.timedOut());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
}
