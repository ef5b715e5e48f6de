#include "cloud/cloud_client.h"
#include "cloud_error_message.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/https_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using KivoCloudClient::fetchTicket;
using KivoCloudClient::postJSON;
using KivoCloudClient::submitPairing;
using KivoTestHTTP::RecordedRequest;
using KivoTestHTTP::Reply;
using KivoTestHTTP::TestHTTPServer;
using KivoTestHTTP::Transport;

namespace {

const std::string kCode = "PAIR-code-7Q";
const std::string kSecret = "s3cr3t_Secret-value";
const std::string kTicketFailedTail = ")。ペアリングコードの有効期限や入力内容を確認してください。";

std::string ticketFailed(long status, const std::string& error) {
    return "ペアリングチケットの取得に失敗しました (HTTP " + std::to_string(status) +
           ", error=" + error + kTicketFailedTail;
}

// What a failure message must never carry.
void expectNothingSecret(const std::string& message, const std::string& host, int port) {
    EXPECT_EQ(message.find(kCode), std::string::npos) << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
    EXPECT_EQ(message.find(host), std::string::npos) << message;
    EXPECT_EQ(message.find(":" + std::to_string(port)), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

const Json kPairingRecord = {{"access_token", "acc_0123"},
                             {"refresh_token", "ref_4567"},
                             {"token_type", "device"},
                             {"node_id", "brick-a1b2c3"}};
const Json kIdentity = {{"mac", "02:4b:53:a1:b2:c3"}};

void writeState(const TempDir& dir) {
    dir.write("pairing.json", kPairingRecord.dump(2));
    dir.write("identity.json", kIdentity.dump(2));
}

}  // namespace

// ---- postJSON -------------------------------------------------------------------

TEST(CloudPostJSON, SendsHeadersAndCompactSortedBody) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(202, R"({"answer": [1, 2]})"));
    const Json body = {{"zeta", "a/b"}, {"alpha", 1}, {"mid", {{"y", true}, {"x", nullptr}}}};

    const auto result = postJSON(server.baseURL() + "/base/api/kivo/pair/ticket", body, 5s);

    EXPECT_EQ(result.statusCode, 202);
    EXPECT_EQ(result.json, Json({{"answer", {1, 2}}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/base/api/kivo/pair/ticket");
    EXPECT_EQ(requests[0].body, R"({"alpha":1,"mid":{"x":null,"y":true},"zeta":"a/b"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "kivo-pindo/0.1.0");
}

TEST(CloudPostJSON, AnythingButAnObjectReadsAsEmptyObject) {
    TestHTTPServer server(Transport::http);
    for (const std::string answer : {"", "not json", "[1,2]", "\"text\"", "42", "{\"a\":"}) {
        server.setReply(Reply(200, answer, "text/plain"));
        const auto result = postJSON(server.baseURL() + "/x", Json::object(), 5s);
        EXPECT_EQ(result.statusCode, 200) << answer;
        EXPECT_EQ(result.json, Json::object()) << answer;
    }
}

TEST(CloudPostJSON, BodySerialisationErrorIsThrownUnchanged) {
    TestHTTPServer server(Transport::http);
    const Json body = {{"bad", std::string("\xFF\xFE")}};
    EXPECT_THROW(postJSON(server.baseURL() + "/x", body, 5s), Json::type_error);
    EXPECT_TRUE(server.requests().empty());
}

TEST(CloudPostJSON, ServerThatNeverAnswersIsAFailedRequestWithPathOnly) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply::never());
    const std::string message = messageOf(
        [&] { postJSON(server.baseURL() + "/kivo/api/kivo/pair/ticket", Json::object(), 300ms); });
    EXPECT_EQ(
        message,
        "クラウドサーバーへの接続に失敗しました (/kivo/api/kivo/pair/ticket): Timeout was reached");
}

TEST(CloudPostJSON, RefusedConnectionNamesPathAndCurlTextOnly) {
    KivoTestHTTP::RefusingPort refusing;
    const std::string message = messageOf([&] {
        postJSON("http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/kivo/pair/submit",
                 Json::object(), 5s);
    });
    EXPECT_EQ(message,
              std::string("クラウドサーバーへの接続に失敗しました (/api/kivo/pair/submit): ") +
                  curl_easy_strerror(CURLE_COULDNT_CONNECT));
    expectNothingSecret(message, "127.0.0.1", refusing.port());
}

TEST(CloudPostJSON, UntrustedCertificateFailsWithoutNamingTheHost) {
    TestHTTPServer server;
    TestHTTPServer other;
    for (const std::string& base : {server.baseURL(), server.localhostURL()}) {
        ScopedEnv ca("CURL_CA_BUNDLE", other.caFile().string());
        const std::string message =
            messageOf([&] { postJSON(base + "/api/kivo/pair/ticket", Json::object(), 5s); });
        EXPECT_EQ(
            message.rfind("クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): ", 0),
            0u)
            << message;
        expectNothingSecret(message, "127.0.0.1", server.port());
        expectNothingSecret(message, "localhost", server.port());
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- fetchTicket ------------------------------------------------------------------

TEST(CloudTicket, SuccessReadsTrimmedFieldsOverHttps) {
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(
        Reply(200, Json({{"ok", true},
                         {"sdkToken", "  kbst_TicketToken123 \n"},
                         {"bleName", " KB-living "},
                         {"kivoName", "   "},
                         {"identity", {{"mac", " 06:AA:BB:CC:DD:EE "}, {"nodeId", "brick-ccddee"}}},
                         {"node_id", "other-000000"}})
                       .dump()));

    const auto ticket = fetchTicket(server.baseURL() + "/tenant", kCode, kSecret);

    ASSERT_TRUE(ticket.sdkToken.has_value());
    EXPECT_EQ(ticket.sdkToken->str(), "kbst_TicketToken123");
    EXPECT_EQ(ticket.bleName, "KB-living");
    EXPECT_EQ(ticket.kivoName, std::nullopt);
    EXPECT_EQ(ticket.identityMac, "06:AA:BB:CC:DD:EE");
    EXPECT_EQ(ticket.identityNodeId, "brick-ccddee");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/tenant/api/kivo/pair/ticket");
    EXPECT_EQ(requests[0].body,
              R"({"pairCode":"PAIR-code-7Q","pairSecret":"s3cr3t_Secret-value"})");
}

TEST(CloudTicket, NodeIdFallbacksAndWrongTypes) {
    const struct {
        Json answer;
        std::optional<std::string> nodeId;
        std::optional<std::string> mac;
        std::optional<std::string> bleName;
    } cases[] = {
        {{{"identity", {{"node_id", "a-111111"}, {"nodeId", "b-222222"}}}, {"node_id", "c-333333"}},
         "a-111111",
         std::nullopt,
         std::nullopt},
        {{{"identity", {{"mac", 5}}}, {"node_id", "c-333333"}, {"nodeId", "d-444444"}},
         "c-333333",
         std::nullopt,
         std::nullopt},
        {{{"identity", "brick-555555"}, {"nodeId", "d-444444"}},
         "d-444444",
         std::nullopt,
         std::nullopt},
        {{{"identity", {{"node_id", 7}}}, {"bleName", 12}, {"sdkToken", true}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {{{"node_id", "  "}, {"nodeId", "d-444444"}, {"bleName", "\u3000KB\u3000"}},
         std::nullopt,
         std::nullopt,
         "KB"},
    };
    TestHTTPServer server(Transport::http);
    for (const auto& c : cases) {
        Json answer = c.answer;
        answer["ok"] = true;
        server.setReply(Reply(200, answer.dump()));
        const auto ticket = fetchTicket(server.baseURL(), kCode, kSecret);
        SCOPED_TRACE(answer.dump());
        EXPECT_EQ(ticket.identityNodeId, c.nodeId);
        EXPECT_EQ(ticket.identityMac, c.mac);
        EXPECT_EQ(ticket.bleName, c.bleName);
        EXPECT_FALSE(ticket.sdkToken.has_value());
    }
}

TEST(CloudTicket, FailureRows) {
    const struct {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {201, R"({"ok":true,"sdkToken":"kbst_x"})", ticketFailed(201, "http_201")},
        {200, R"({"sdkToken":"kbst_x"})", ticketFailed(200, "http_200")},
        {200, R"({"ok":"true"})", ticketFailed(200, "http_200")},
        {200, R"({"ok":1})", ticketFailed(200, "http_200")},
        {200, R"({"ok":false,"error":"pair_code_expired"})",
         ticketFailed(200, "pair_code_expired")},
        {200, "<html>oops</html>", ticketFailed(200, "http_200")},
        {200, R"([{"ok":true}])", ticketFailed(200, "http_200")},
        {400, R"({"ok":false,"error":"invalid_pair_secret"})",
         ticketFailed(400, "invalid_pair_secret")},
        {404, "", ticketFailed(404, "http_404")},
        {500, R"({"ok":false,"error":42})", ticketFailed(500, "http_500")},
        {403, R"({"ok":false,"error":""})", ticketFailed(403, "")},
        // Server texts cannot break the line or echo the pair secret or code.
        {400, R"({"error":"bad\nREADY ble_name=x"})",
         ticketFailed(400, "bad\\x0aREADY ble_name=x")},
        {400, R"({"error":"a\u0085b\u2028c\u2029d\u001be"})",
         ticketFailed(400, "a\\u0085b\\u2028c\\u2029d\\x1be")},
        // Too deep to be an answer: refused as malformed, not a crash.
        {200, std::string(300000, '[') + std::string(300000, ']'), ticketFailed(200, "http_200")},
        {200,
         R"({"ok":true,"sdkToken":"kbst_x","deep":)" + std::string(64, '[') + std::string(64, ']') +
             "}",
         ticketFailed(200, "http_200")},
        {400, R"({"error":"wrong s3cr3t_Secret-value for PAIR-code-7Q"})",
         ticketFailed(400, "wrong [REDACTED] for [REDACTED]")},
    };
    TestHTTPServer server(Transport::http);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server.setReply(Reply(c.status, c.body));
        const std::string message =
            messageOf([&] { fetchTicket(server.baseURL(), kCode, kSecret); });
        EXPECT_EQ(message, c.expected);
        expectNothingSecret(message, "127.0.0.1", server.port());
    }
}

TEST(CloudTicket, AnswerSixtyFourLevelsDeepIsStillAnAnswer) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, R"({"ok":true,"bleName":"KB-deep","pad":)" + std::string(63, '[') +
                                   std::string(63, ']') + "}"));
    EXPECT_EQ(fetchTicket(server.baseURL(), kCode, kSecret).bleName, "KB-deep");
}

// The suggested name is advertised and printed: it can neither start a line of
// its own nor carry a secret of the run.
TEST(CloudTicket, SuggestedNameIsMadeSafe) {
    const std::string local = "kbst_LocalSdkToken0001";
    const struct {
        std::string bleName;
        std::string expected;
    } cases[] = {
        {"KB\nBLE pairing succeeded. Submitting to KivoNimbo...",
         "KB\\x0aBLE pairing succeeded. Submitting to KivoNimbo..."},
        {"KB\r\nERROR: fake", "KB\\x0d\\x0aERROR: fake"},
        {"KB\u2028READY ble_name=x", "KB\\u2028READY ble_name=x"},
        {"name-kbst_TicketToken123", "name-[REDACTED]"},
        {"name-" + local, "name-[REDACTED]"},
        {kCode + "/" + kSecret, "[REDACTED]/[REDACTED]"},
    };
    TestHTTPServer server(Transport::http);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bleName);
        const Json answer = {
            {"ok", true}, {"bleName", c.bleName}, {"sdkToken", "kbst_TicketToken123"}};
        server.setReply(Reply(200, answer.dump()));
        const auto ticket = fetchTicket(server.baseURL(), kCode, kSecret,
                                        KivoCloudClient::kRequestTimeout, {local});
        EXPECT_EQ(ticket.bleName, c.expected);
    }
}

TEST(CloudTicket, FailureHidesTheLocalToken) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(400, R"({"error":"token kbst_LocalSdkToken0001 refused"})"));
    EXPECT_EQ(messageOf([&] {
                  fetchTicket(server.baseURL(), kCode, kSecret, KivoCloudClient::kRequestTimeout,
                              {"kbst_LocalSdkToken0001"});
              }),
              ticketFailed(400, "token [REDACTED] refused"));
}

TEST(CloudTicket, TimeOutAndRefusal) {
    TestHTTPServer server(Transport::http);
    server.setReply(Reply::never());
    EXPECT_EQ(
        messageOf([&] { fetchTicket(server.baseURL() + "/b", kCode, kSecret, 300ms); }),
        "クラウドサーバーへの接続に失敗しました (/b/api/kivo/pair/ticket): Timeout was reached");

    KivoTestHTTP::RefusingPort refusing;
    const std::string message = messageOf([&] {
        fetchTicket("http://localhost:" + std::to_string(refusing.port()), kCode, kSecret);
    });
    EXPECT_EQ(message.rfind("クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): ", 0),
              0u)
        << message;
    expectNothingSecret(message, "localhost", refusing.port());
}

// ---- submitPairing ----------------------------------------------------------------

TEST(CloudSubmit, BodyCarriesStateAndOptionalName) {
    const struct {
        std::optional<std::string> kivoName;
        std::optional<std::string> sent;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \n\u3000", std::nullopt},
        {"  Living room  ", "Living room"},
    };
    TempDir dir;
    writeState(dir);
    TestHTTPServer server;
    ScopedEnv ca("CURL_CA_BUNDLE", server.caFile().string());
    server.setReply(Reply(200, R"({"ok":true})"));

    for (const auto& c : cases) {
        submitPairing(server.baseURL() + "/k", kCode, kSecret, c.kivoName, dir.path());
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/k/api/kivo/pair/submit");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].header("User-Agent"), "kivo-pindo/0.1.0");
        Json expected = {{"pairCode", kCode},
                         {"pairSecret", kSecret},
                         {"pairingJson", {{"identity", kIdentity}, {"pairing", kPairingRecord}}}};
        if (cases[i].sent)
            expected["kivoName"] = *cases[i].sent;
        EXPECT_EQ(requests[i].body, expected.dump()) << i;
    }
}

TEST(CloudSubmit, FailureRows) {
    const auto failed = [](long status, const std::string& detail) {
        return "KivoNimbo へのペアリング情報送信に失敗しました (HTTP " + std::to_string(status) +
               ", " + detail + ")。";
    };
    const struct {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {400, R"({"ok":false,"error":"ticket_used","message":"Ticket already used"})",
         failed(400, "error=ticket_used, Ticket already used")},
        {400, R"({"ok":false,"error":"ticket_used"})", failed(400, "error=ticket_used")},
        {409, R"({"ok":false,"error":"ticket_used","message":""})",
         failed(409, "error=ticket_used")},
        {500, R"({"message":"Internal"})", failed(500, "error=http_500, Internal")},
        {500, "", failed(500, "error=http_500")},
        {200, R"({"ok":false})", failed(200, "error=http_200")},
        {200, "not json", failed(200, "error=http_200")},
        {201, R"({"ok":true})", failed(201, "error=http_201")},
        {400, R"({"error":"e","message":"line1\r\nline2 s3cr3t_Secret-value"})",
         failed(400, "error=e, line1\\x0d\\x0aline2 [REDACTED]")},
        // The phone's tokens, which the submission carries, are hidden as well.
        {400, R"({"error":"acc_0123","message":"got ref_4567 for acc_0123"})",
         failed(400, "error=[REDACTED], got [REDACTED] for [REDACTED]")},
        {200, std::string(300000, '[') + std::string(300000, ']'), failed(200, "error=http_200")},
        {200, R"({"ok":true,"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         failed(200, "error=http_200")},
    };
    TempDir dir;
    writeState(dir);
    TestHTTPServer server(Transport::http);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server.setReply(Reply(c.status, c.body));
        const std::string message =
            messageOf([&] { submitPairing(server.baseURL(), kCode, kSecret, "Kivo", dir.path()); });
        EXPECT_EQ(message, c.expected);
        expectNothingSecret(message, "127.0.0.1", server.port());
    }
}

TEST(CloudSubmit, FailureHidesTheSdkToken) {
    TempDir dir;
    writeState(dir);
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(400, R"({"error":"e","message":"kbst_Held0001 is not yours"})"));
    EXPECT_EQ(messageOf([&] {
                  submitPairing(server.baseURL(), kCode, kSecret, std::nullopt, dir.path(),
                                KivoCloudClient::kRequestTimeout, {"kbst_Held0001"});
              }),
              "KivoNimbo へのペアリング情報送信に失敗しました (HTTP 400, error=e, [REDACTED] is "
              "not yours)。");
}

TEST(CloudSubmit, UnreadableStateSendsNothing) {
    const std::string pairingMessage = "一時ディレクトリから pairing.json を読み込めませんでした。";
    const std::string identityMessage =
        "一時ディレクトリから identity.json を読み込めませんでした。";
    const struct {
        std::optional<std::string> pairing;
        std::optional<std::string> identity;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, pairingMessage},
        {std::nullopt, kIdentity.dump(), pairingMessage},
        {"[1,2]", kIdentity.dump(), pairingMessage},
        {"{\"a\":", kIdentity.dump(), pairingMessage},
        {"", kIdentity.dump(), pairingMessage},
        {"\"text\"", kIdentity.dump(), pairingMessage},
        {kPairingRecord.dump(), std::nullopt, identityMessage},
        {kPairingRecord.dump(), "null", identityMessage},
        {kPairingRecord.dump(), "garbage", identityMessage},
    };
    TestHTTPServer server(Transport::http);
    server.setReply(Reply(200, R"({"ok":true})"));
    for (const auto& c : cases) {
        TempDir dir;
        if (c.pairing)
            dir.write("pairing.json", *c.pairing);
        if (c.identity)
            dir.write("identity.json", *c.identity);
        EXPECT_EQ(messageOf([&] {
                      submitPairing(server.baseURL(), kCode, kSecret, std::nullopt, dir.path());
                  }),
                  c.expected);
    }
    // A state directory that is not there at all.
    EXPECT_EQ(messageOf([&] {
                  submitPairing(server.baseURL(), kCode, kSecret, std::nullopt,
                                std::filesystem::path("/nonexistent/kivo-state"));
              }),
              pairingMessage);
    EXPECT_TRUE(server.requests().empty());
}

TEST(CloudSubmit, TimeOut) {
    TempDir dir;
    writeState(dir);
    TestHTTPServer server(Transport::http);
    server.setReply(Reply::never());
    EXPECT_EQ(
        messageOf([&] {
            submitPairing(server.baseURL(), kCode, kSecret, std::nullopt, dir.path(), 300ms);
        }),
        "クラウドサーバーへの接続に失敗しました (/api/kivo/pair/submit): Timeout was reached");
}
