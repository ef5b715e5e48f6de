// Runs the real kivo-cloud-sim binary and talks to it with the cloud client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cloud/cloud_client.h"
#include "cloud/http_client.h"
#include "cloud_error_message.h"
#include "common/test_tls.h"
#include "support/https_test_server.h"
#include "support/scoped_env.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const Json kPairing = {{"access_token", "acc_SimTestAccess0001"},
                       {"refresh_token", "ref_SimTestRefresh0002"},
                       {"token_type", "device"},
                       {"node_id", "brick-a1b2c3"}};

void writeState(const std::filesystem::path& dir) {
    std::ofstream(dir / "pairing.json") << kPairing.dump(2);
    std::ofstream(dir / "identity.json") << Json({{"mac", "02:4b:53:a1:b2:c3"}}).dump(2);
}

KivoHTTP::Response tokenCheck(const CloudSimProcess& sim, const std::string& token) {
    KivoHTTP::Request request;
    request.url = sim.field("URL") + "/fetch_vms";
    request.headers.push_back({"Authorization", SecureString("Bearer " + token)});
    request.timeout = 10s;
    return KivoHTTP::perform(request);
}

std::vector<Json> readRecord(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream stream(file);
    for (std::string line; std::getline(stream, line);) lines.push_back(Json::parse(line));
    return lines;
}

}  // namespace

TEST(CloudSim, FullFlowOverHttpsWithRecordAndRedactedSummary) {
    TempDir dir;
    writeState(dir.path());
    const auto recordFile = dir.path() / "record.jsonl";
    CloudSimProcess sim({"--https", "--summary", "--record", recordFile.string(), "--base-path",
                         "/kivo", "--max-seconds", "120"});
    const std::string url = sim.field("URL");
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 5), "/kivo");
    ASSERT_FALSE(sim.field("CA").empty());
    ScopedEnv ca("CURL_CA_BUNDLE", sim.field("CA"));

    // The link carries the base URL, a code and a secret of the allowed forms.
    EXPECT_EQ(sim.field("LINK").rfind("kivonimbo-pair://pair?url=https%3A%2F%2F127.0.0.1%3A", 0),
              0u);
    EXPECT_EQ(sim.linkItem("url"), url);
    const std::string code = sim.linkItem("code");
    const std::string secret = sim.linkItem("secret");
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9-]{4,32}"))) << code;
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{8,128}"))) << secret;

    const auto base = KivoCloudClient::validateCloudBaseURL(url, false);
    ASSERT_TRUE(base.has_value());
    const auto ticket = KivoCloudClient::fetchTicket(*base, code, secret);
    ASSERT_TRUE(ticket.sdkToken.has_value());
    const std::string sdkToken = ticket.sdkToken->str();
    EXPECT_TRUE(std::regex_match(sdkToken, std::regex("kbst_[A-Za-z0-9]{8,256}"))) << sdkToken;
    EXPECT_EQ(tokenCheck(sim, "acc_SimTestAccess0001").status, 200);
    KivoCloudClient::submitPairing(*base, code, secret, "Living room", dir.path());

    // A wrong secret is refused on both endpoints.
    EXPECT_EQ(messageOf([&] { KivoCloudClient::fetchTicket(*base, code, secret + "x"); }),
              "ペアリングチケットの取得に失敗しました (HTTP 403, error=invalid_pair_credentials)。"
              "ペアリングコードの有効期限や入力内容を確認してください。");
    EXPECT_EQ(messageOf([&] {
                  KivoCloudClient::submitPairing(*base, "other-code", secret, std::nullopt,
                                                 dir.path());
              }),
              "KivoNimbo へのペアリング情報送信に失敗しました (HTTP 403, "
              "error=invalid_pair_credentials)。");

    const auto ending = sim.stop(SIGTERM);
    EXPECT_EQ(ending.exitStatus, 0);
    EXPECT_NE(ending.output.find("SUMMARY requests=5\n"), std::string::npos) << ending.output;
    EXPECT_NE(ending.output.find("SUMMARY POST /kivo/api/kivo/pair/ticket status=200"),
              std::string::npos);
    EXPECT_NE(ending.output.find(
                  "SUMMARY GET /kivo/fetch_vms status=200 authorization=Bearer [REDACTED]"),
              std::string::npos);
    EXPECT_NE(ending.output.find("\"kivoName\":\"Living room\""), std::string::npos);
    for (const std::string& secretText :
         {code, secret, sdkToken, std::string("acc_SimTestAccess0001"),
          std::string("ref_SimTestRefresh0002")}) {
        EXPECT_EQ(ending.output.find(secretText), std::string::npos) << secretText;
    }
    EXPECT_FALSE(std::filesystem::exists(sim.field("CA")));  // its private directory is gone

    // The record holds what arrived, as it arrived, in a private file.
    EXPECT_EQ(std::filesystem::status(recordFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto record = readRecord(recordFile);
    ASSERT_EQ(record.size(), 5u);
    EXPECT_EQ(record[0]["path"], "/kivo/api/kivo/pair/ticket");
    EXPECT_EQ(record[0]["headers"]["User-Agent"], "kivo-pindo/0.1.0");
    EXPECT_EQ(Json::parse(record[0]["body"].get<std::string>()),
              Json({{"pairCode", code}, {"pairSecret", secret}}));
    EXPECT_EQ(record[1]["headers"]["Authorization"], "Bearer acc_SimTestAccess0001");
    const Json submitted = Json::parse(record[2]["body"].get<std::string>());
    EXPECT_EQ(submitted["pairingJson"]["pairing"], kPairing);
    EXPECT_EQ(submitted["kivoName"], "Living room");
}

TEST(CloudSim, TicketSwitches) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> sdkToken;
        std::optional<std::string> bleName;
        std::optional<std::string> kivoName;
        std::optional<std::string> mac;
        std::optional<std::string> nodeId;
    } cases[] = {
        {{"--ticket-without-sdk-token"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {{"--sdk-token", "kbst_GivenToken01", "--ble-name", " KB-den ", "--kivo-name", "Den",
          "--identity-mac", "06:AA:BB:CC:DD:EE", "--identity-node-id", "brick-ccddee"},
         "kbst_GivenToken01",
         "KB-den",
         "Den",
         "06:AA:BB:CC:DD:EE",
         "brick-ccddee"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(),
                         {"--pair-code", "CODE-1", "--pair-secret", "secret_12345"});
        CloudSimProcess sim(arguments);
        const auto ticket =
            KivoCloudClient::fetchTicket(sim.field("URL"), "CODE-1", "secret_12345");
        EXPECT_EQ(ticket.sdkToken ? std::optional(ticket.sdkToken->str()) : std::nullopt,
                  c.sdkToken);
        EXPECT_EQ(ticket.bleName, c.bleName);
        EXPECT_EQ(ticket.kivoName, c.kivoName);
        EXPECT_EQ(ticket.identityMac, c.mac);
        EXPECT_EQ(ticket.identityNodeId, c.nodeId);
        EXPECT_EQ(sim.stop().exitStatus, 0);
    }
}

TEST(CloudSim, FailureSwitches) {
    enum class Call { ticket, submit };
    const std::string ticketTail = "。ペアリングコードの有効期限や入力内容を確認してください。";
    const struct {
        std::vector<std::string> arguments;
        Call call;
        std::string expected;
    } cases[] = {
        {{"--ticket-error", "pair_code_expired", "--ticket-status", "410"},
         Call::ticket,
         "ペアリングチケットの取得に失敗しました (HTTP 410, error=pair_code_expired)" + ticketTail},
        {{"--non-json", "ticket"},
         Call::ticket,
         "ペアリングチケットの取得に失敗しました (HTTP 200, error=http_200)" + ticketTail},
        {{"--no-answer", "ticket"},
         Call::ticket,
         "クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): Timeout was reached"},
        {{"--delay-ms", "5000"},
         Call::ticket,
         "クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): Timeout was reached"},
        {{"--submit-error", "ticket_used", "--submit-message", "Already used", "--submit-status",
          "409"},
         Call::submit,
         "KivoNimbo へのペアリング情報送信に失敗しました (HTTP 409, error=ticket_used, Already "
         "used)。"},
        {{"--submit-error", "ticket_used"},
         Call::submit,
         "KivoNimbo へのペアリング情報送信に失敗しました (HTTP 400, error=ticket_used)。"},
        {{"--non-json", "submit"},
         Call::submit,
         "KivoNimbo へのペアリング情報送信に失敗しました (HTTP 200, error=http_200)。"},
        {{"--no-answer", "all"},
         Call::submit,
         "クラウドサーバーへの接続に失敗しました (/api/kivo/pair/submit): Timeout was reached"},
    };
    TempDir dir;
    writeState(dir.path());
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(),
                         {"--pair-code", "CODE-2", "--pair-secret", "secret_67890"});
        CloudSimProcess sim(arguments);
        const std::string url = sim.field("URL");
        const std::string message = messageOf([&] {
            if (c.call == Call::ticket) {
                KivoCloudClient::fetchTicket(url, "CODE-2", "secret_67890", 400ms);
            } else {
                KivoCloudClient::submitPairing(url, "CODE-2", "secret_67890", std::nullopt,
                                               dir.path(), 400ms);
            }
        });
        EXPECT_EQ(message, c.expected) << c.arguments.front();
        // A held request does not keep the simulator from stopping.
        EXPECT_EQ(sim.stop().exitStatus, 0);
    }
}

TEST(CloudSim, TokenCheckSwitches) {
    const struct {
        std::vector<std::string> arguments;
        std::string token;
        long status;
        bool body;
    } cases[] = {
        {{}, "any-token", 200, true},
        {{"--access-token", "acc_right"}, "acc_right", 200, true},
        {{"--access-token", "acc_right"}, "acc_wrong", 401, true},
        {{"--token-check-401"}, "acc_right", 401, true},
        {{"--token-check-empty"}, "acc_right", 200, false},
    };
    for (const auto& c : cases) {
        CloudSimProcess sim(c.arguments);
        const auto response = tokenCheck(sim, c.token);
        EXPECT_EQ(response.status, c.status) << c.token;
        EXPECT_EQ(!response.body.empty(), c.body) << c.token;
        EXPECT_EQ(sim.stop(SIGINT).exitStatus, 0);
    }
}

TEST(CloudSim, StopsByItselfAfterMaxSeconds) {
    CloudSimProcess sim({"--max-seconds", "1", "--summary"});
    const auto ending = sim.stop(0);
    EXPECT_EQ(ending.exitStatus, 0);
    EXPECT_NE(ending.output.find("SUMMARY requests=0"), std::string::npos);
}

TEST(CloudSim, EachRunIssuesNewCredentials) {
    CloudSimProcess first({});
    CloudSimProcess second({});
    EXPECT_NE(first.linkItem("code"), second.linkItem("code"));
    EXPECT_NE(first.linkItem("secret"), second.linkItem("secret"));
    EXPECT_EQ(first.field("URL").rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(first.field("CA").empty());
}

TEST(CloudSim, ServesAGivenCertificateUnderLocalhost) {
    TempDir dir;
    const KivoTestTLS::Credentials credentials = KivoTestTLS::generateLoopbackCredentials();
    KivoTestTLS::writeFile(dir.path() / "ca.pem", credentials.caCertificatePem);
    KivoTestTLS::writeFile(dir.path() / "server.pem", credentials.certificatePem);
    KivoTestTLS::writeFile(dir.path() / "server.key", credentials.privateKeyPem);
    CloudSimProcess sim({"--cert", (dir.path() / "server.pem").string(), "--key",
                         (dir.path() / "server.key").string(), "--url-host", "localhost",
                         "--pair-code", "CODE-3", "--pair-secret", "secret_abcdef"});
    EXPECT_EQ(sim.field("URL").rfind("https://localhost:", 0), 0u) << sim.field("URL");
    EXPECT_TRUE(sim.field("CA").empty());
    {
        ScopedEnv ca("CURL_CA_BUNDLE", (dir.path() / "ca.pem").string());
        EXPECT_TRUE(KivoCloudClient::fetchTicket(sim.field("URL"), "CODE-3", "secret_abcdef")
                        .sdkToken.has_value());
    }
    // Without that CA the certificate is not trusted.
    ScopedEnv noCA("CURL_CA_BUNDLE", std::nullopt);
    EXPECT_EQ(messageOf([&] {
                  KivoCloudClient::fetchTicket(sim.field("URL"), "CODE-3", "secret_abcdef");
              }).rfind("クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): ", 0),
              0u);
    EXPECT_EQ(sim.stop().exitStatus, 0);
}
