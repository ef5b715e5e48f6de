// The QR handoff and cloud auto-pairing modes as real processes: their checks
// before any work, the two offline self-tests against a loopback backend, and
// the promise that nothing secret is printed and no temporary state is left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/crypto_helpers.h"
#include "core/json.h"
#include "support/https_test_server.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using KivoTestHTTP::RecordedRequest;
using KivoTestHTTP::Reply;
using KivoTestHTTP::TestHTTPServer;
using KivoTestHTTP::Transport;

namespace {

const std::string kLocalToken = "kbst_LocalSecretToken0001";
const std::string kTicketToken = "kbst_TicketSecretToken002";
const std::string kCode = "CODE-1234";
const std::string kSecret = "pairSecret_abcdefgh-XYZ";

class ModeRun : public ::testing::Test {
  protected:
    ProcessResult run(std::vector<std::string> arguments,
                      std::map<std::string, std::optional<std::string>> environment = {},
                      std::optional<std::string> input = std::nullopt) {
        ProcessOptions options;
        options.arguments = std::move(arguments);
        options.environment = std::move(environment);
        options.environment.emplace("KIVO_SDK_TOKEN", std::nullopt);
        options.environment.emplace("KIVOBRICK_SDK_TOKEN", std::nullopt);
        options.environment["TMPDIR"] = tmp_.string();
        options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kivo-test-bus";
        options.standardInput = std::move(input);
        return runProcess(helperPath(), options);
    }

    // Nothing the run left in its temporary directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    static void expectNoSecrets(const ProcessResult& result) {
        for (const std::string& secret : {kLocalToken, kTicketToken, kSecret}) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
        }
    }

    TempDir temp_{"kivo-modes"};
    fs::path tmp_ = temp_.path();
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

Json payloadOf(const ProcessResult& result) {
    const auto all = lines(result.out);
    EXPECT_EQ(all.size(), 1u) << result.out;
    const std::string prefix = "KIVOTAZU_QR_JSON=";
    if (all.empty() || all[0].rfind(prefix, 0) != 0)
        return Json();
    return Json::parse(all[0].substr(prefix.size()));
}

TEST_F(ModeRun, QRSelfTestWithoutTokenUsesTheProbeTokenAndLeavesNothing) {
    const ProcessResult result = run({"--self-test-kivotazu-qr"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Json payload = payloadOf(result);
    EXPECT_EQ(payload["sdk_token"], "kbst_OfflineProbeValue");
    // Exactly these keys, in this order, compact, slashes unescaped.
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "api_url", "api_url_v2", "node_id",
                                              "noise_host", "preferred_vm_id", "refresh_token",
                                              "sdk_token", "username"}));
    EXPECT_EQ(payload["preferred_vm_id"], "vm-selftest-01");
    EXPECT_EQ(payload["username"], "selftest-user");
    EXPECT_EQ(payload["access_token"].get<std::string>().rfind("selftest_access_", 0), 0u);
    EXPECT_EQ(payload["access_token"].get<std::string>().size(), 16u + 24u);
    EXPECT_EQ(payload["refresh_token"].get<std::string>().size(), 17u + 24u);
    EXPECT_EQ(result.out.find(' '), std::string::npos);
    EXPECT_NE(result.out.find("\"api_url\":\"https://"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ModeRun, QRSelfTestUsesTheGivenToken) {
    const ProcessResult result =
        run({"--self-test-kivotazu-qr", "--kivotazu-qr"}, {{"KIVO_SDK_TOKEN", kLocalToken}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(payloadOf(result)["sdk_token"], kLocalToken);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ModeRun, QRModeTokenChecksComeBeforeAnyDirectory) {
    struct Row {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::vector<Row> rows{
        {{"--kivotazu-qr"},
         "ERROR: SDK token required / 有効な SDK トークン（kbst_...）を "
         "--sdk-token-file、--sdk-token "
         "または KIVO_SDK_TOKEN で指定してください。\n"},
        {{"--kivotazu-qr", "--sdk-token", "kbst_Local+Secret"},
         "ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
         "characters).\n"},
        {{"--self-test-kivotazu-qr", "--sdk-token", "kbst_LocalSecret!"},
         "ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
         "characters).\n"},
    };
    for (const Row& row : rows) {
        const ProcessResult result = run(row.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.find("LocalSecret"), std::string::npos);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A backend that answers the ticket and the submission.
struct Backend {
    explicit Backend(Transport transport = Transport::http) : server(transport) {
        server.setHandler([this](const RecordedRequest& request) {
            if (request.path.find("/api/kivo/pair/ticket") != std::string::npos)
                return ticket;
            if (request.path.find("/api/kivo/pair/submit") != std::string::npos)
                return submit;
            return Reply(404, "{}");
        });
    }
    std::optional<RecordedRequest> find(const std::string& suffix) const {
        for (const auto& r : server.requests()) {
            if (r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return r;
            }
        }
        return std::nullopt;
    }
    Reply ticket{200, R"({"ok":true})"};
    Reply submit{200, R"({"ok":true})"};
    TestHTTPServer server;
};

std::vector<std::string> cloudArguments(const std::string& url) {
    return {"--cloud-url",   url,     "--pair-code",      kCode,
            "--pair-secret", kSecret, "--self-test-cloud"};
}

TEST_F(ModeRun, CloudChecksBeforeAnyRequest) {
    Backend backend;
    const std::string url = backend.server.baseURL();
    const std::string runWithHelp = "Run with --help for usage.\n";
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::vector<Row> rows{
        {{"--cloud-url", "https://kivo.example", "--pair-code", kCode, "--pair-secret", kSecret,
          "--self-test-cloud"},
         2,
         "ERROR: --self-test-cloud は http://127.0.0.1 または http://localhost "
         "に対してのみ使用できます。\n"},
        {{"--cloud-url", "ftp://kivo.example", "--pair-code", kCode, "--pair-secret", kSecret},
         2,
         "ERROR: Invalid --cloud-url. Use https:// (or http://127.0.0.1 / http://localhost for "
         "local "
         "testing).\n" +
             runWithHelp},
        {{"--cloud-url", "http://kivo.example", "--pair-code", kCode, "--pair-secret", kSecret},
         2,
         "ERROR: Invalid --cloud-url. Use https:// (or http://127.0.0.1 / http://localhost for "
         "local "
         "testing).\n" +
             runWithHelp},
        {{"--cloud-url", url, "--pair-code", kCode, "--pair-secret", "  \t"},
         2,
         "ERROR: --cloud-url requires both --pair-code and --pair-secret.\n" + runWithHelp},
        {{"--cloud-url", url},
         2,
         "ERROR: --cloud-url requires both --pair-code and --pair-secret.\n" + runWithHelp},
        {{"--cloud-url", url, "--pair-code", kCode, "--pair-secret", kSecret, "--sdk-token",
          "kbst_Bad/Token"},
         2,
         "ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
         "characters).\n"},
        {{"--cloud-url", url, "--pair-code", kCode, "--pair-secret", kSecret, "--sdk-token",
          "kbst_Bad\xffToken"},
         2,
         "ERROR: Invalid SDK token format (must start with kbst_ and use valid token "
         "characters).\n"},
        {{"--cloud-url", url, "--pair-code", kCode, "--pair-secret-file", "/nonexistent/secret"},
         2,
         "ERROR: Could not read pair secret file: /nonexistent/secret\n"},
    };
    for (const Row& row : rows) {
        const ProcessResult result = run(row.arguments);
        EXPECT_EQ(result.exitStatus, row.status) << row.err;
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, "");
        expectNoSecrets(result);
    }
    EXPECT_TRUE(backend.server.requests().empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ModeRun, CloudSelfTestSubmitsTheSyntheticStateAndWipesIt) {
    Backend backend;
    backend.ticket =
        Reply(200, R"({"ok":true,"sdkToken":")" + kTicketToken +
                       R"(","kivoName":"  Island  ","identity":{"mac":"AA:BB:CC:DD:EE:0F"}})");
    const ProcessResult result = run(cloudArguments(backend.server.localhostURL() + "/base/"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{
                  "Connecting to KivoNimbo (localhost)...",
                  "Ticket verified. SDK token fingerprint: " +
                      KivoCryptoHelpers::sdkTokenFingerprint(kTicketToken),
                  "✅ KivoNimbo への自動接続が完了しました！ブラウザ画面が自動で切り替わります。"}));
    expectNoSecrets(result);
    EXPECT_TRUE(leftovers().empty());

    const auto ticket = backend.find("/base/api/kivo/pair/ticket");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->body, R"({"pairCode":")" + kCode + R"(","pairSecret":")" + kSecret + R"("})");
    const auto submit = backend.find("/base/api/kivo/pair/submit");
    ASSERT_TRUE(submit);
    const Json body = Json::parse(submit->body);
    EXPECT_EQ(submit->body, body.dump());  // compact with sorted keys
    EXPECT_EQ(body["kivoName"], "Island");
    EXPECT_EQ(body["pairSecret"], kSecret);
    EXPECT_EQ(body["pairingJson"]["identity"], Json({{"mac", "aa:bb:cc:dd:ee:0f"}}));
    const Json& pairing = body["pairingJson"]["pairing"];
    EXPECT_EQ(pairing["node_id"], "brick-ddee0f");
    EXPECT_EQ(pairing["sdk_token_hint"], kTicketToken.substr(0, 12));
    EXPECT_FALSE(pairing.contains("preferred_vm_id"));
    EXPECT_EQ(pairing.size(), 13u);
}

TEST_F(ModeRun, CloudTokenAndNamePrecedence) {
    Backend backend;
    backend.ticket = Reply(200, R"({"ok":true,"sdkToken":")" + kTicketToken + R"("})");
    auto arguments = cloudArguments(backend.server.baseURL());
    arguments.insert(arguments.end(), {"--sdk-token", kLocalToken, "--kivo-name", "   "});
    const ProcessResult result = run(arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(
        result.out.find("fingerprint: " + KivoCryptoHelpers::sdkTokenFingerprint(kLocalToken)),
        std::string::npos);
    const auto submit = backend.find("/api/kivo/pair/submit");
    ASSERT_TRUE(submit);
    EXPECT_FALSE(Json::parse(submit->body).contains("kivoName"));
    expectNoSecrets(result);
}

TEST_F(ModeRun, CloudWithoutAnyUsableTokenStopsAfterTheTicket) {
    for (const std::string& ticket :
         {std::string(R"({"ok":true})"), std::string(R"({"ok":true,"sdkToken":"kbst_short"})")}) {
        Backend backend;
        backend.ticket = Reply(200, ticket);
        const ProcessResult result = run(cloudArguments(backend.server.baseURL()));
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(lines(result.out),
                  (std::vector<std::string>{"Connecting to KivoNimbo (127.0.0.1)..."}));
        EXPECT_EQ(
            result.err,
            "ERROR: サーバーに KIVO_SDK_TOKEN が設定されておらず、--sdk-token（または "
            "--sdk-token-file / KIVO_SDK_TOKEN）も指定されていません。\n"
            "サーバー管理者に KIVO_SDK_TOKEN の設定を依頼するか、--sdk-token-file で kbst_... "
            "トークンを指定して再実行してください。\n");
        EXPECT_FALSE(backend.find("/api/kivo/pair/submit"));
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ModeRun, CloudTicketAndSubmissionFailures) {
    struct Row {
        Reply ticket, submit;
        std::string err;
    };
    const std::vector<Row> rows{
        {Reply(403, R"({"ok":false,"error":"code_expired"})"), Reply(200, "{}"),
         "ERROR: ペアリングチケットの取得に失敗しました (HTTP 403, error=code_expired)。"
         "ペアリングコードの有効期限や入力内容を確認してください。\n"},
        {Reply(200, "not json", "text/plain"), Reply(200, "{}"),
         "ERROR: ペアリングチケットの取得に失敗しました (HTTP 200, error=http_200)。"
         "ペアリングコードの有効期限や入力内容を確認してください。\n"},
        {Reply(200, R"({"ok":true})"),
         Reply(409, R"({"error":"already_paired","message":"taken"})"),
         "ERROR: KivoNimbo へのペアリング情報送信に失敗しました (HTTP 409, error=already_paired, "
         "taken)。\n"},
    };
    for (const Row& row : rows) {
        Backend backend;
        backend.ticket = row.ticket;
        backend.submit = row.submit;
        const ProcessResult result =
            run(cloudArguments(backend.server.baseURL()), {{"KIVO_SDK_TOKEN", kLocalToken}});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out.find("✅"), std::string::npos);
        expectNoSecrets(result);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ModeRun, TextOptionsWithAnInvalidByteAreDecodedNotRefused) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Row {
        std::string option, value;
        std::string key;  // where the decoded value arrives at the backend
        std::string expected;
    };
    const std::vector<Row> rows{
        {"--pair-code", "CODE\xff-1", "pairCode", "CODE" + replacement + "-1"},
        {"--pair-secret", kSecret + "\xfe", "pairSecret", kSecret + replacement},
        // A sequence cut short is one replacement character.
        {"--kivo-name",
         "Isl\xe3\x81"
         "and",
         "kivoName", "Isl" + replacement + "and"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        Backend backend;
        std::vector<std::string> arguments = cloudArguments(backend.server.baseURL());
        arguments.insert(arguments.end(), {row.option, row.value});
        const ProcessResult result = run(arguments, {{"KIVO_SDK_TOKEN", kLocalToken}});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto submit = backend.find("/api/kivo/pair/submit");
        ASSERT_TRUE(submit);
        EXPECT_EQ(Json::parse(submit->body)[row.key], row.expected);
        expectNoSecrets(result);
        EXPECT_TRUE(leftovers().empty());
    }

    // In the URL's path, the replacement reaches the request line's path and the
    // error line, which stays valid text.
    KivoTestHTTP::RefusingPort refusing;
    const ProcessResult result =
        run({"--cloud-url", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/b\xff",
             "--pair-code", kCode, "--pair-secret", kSecret, "--self-test-cloud"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err.rfind("ERROR: クラウドサーバーへの接続に失敗しました (/b" + replacement +
                                   "/api/kivo/pair/ticket): ",
                               0),
              0u)
        << result.err;
}

// The only test that waits out the real 15-second request time-out: the
// helper has no setting for it.
TEST_F(ModeRun, BackendThatNeverAnswersIsAFailedRequestNotAWaitThatTimedOut) {
    Backend backend;
    backend.ticket = Reply::never();
    const ProcessResult result = run(cloudArguments(backend.server.baseURL()));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines(result.out),
              (std::vector<std::string>{"Connecting to KivoNimbo (127.0.0.1)..."}));
    EXPECT_EQ(result.err,
              "ERROR: クラウドサーバーへの接続に失敗しました (/api/kivo/pair/ticket): Timeout was "
              "reached\n");
    expectNoSecrets(result);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ModeRun, TemporaryDirectoryIsTMPDIROrTmpAndAMissingOneIsCreated) {
    const fs::path missing = tmp_ / "missing/deeper";
    const std::vector<std::optional<std::string>> values{std::nullopt, "", missing.string()};
    for (const auto& value : values) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ProcessOptions options;
        options.arguments = {"--self-test-kivotazu-qr"};
        options.environment["KIVO_SDK_TOKEN"] = std::nullopt;
        options.environment["KIVOBRICK_SDK_TOKEN"] = std::nullopt;
        options.environment["TMPDIR"] = value;
        const ProcessResult result = runProcess(helperPath(), options);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(payloadOf(result)["sdk_token"], "kbst_OfflineProbeValue");
    }
    // Created, private, and left empty by the wipe.
    ASSERT_TRUE(fs::is_directory(missing));
    EXPECT_TRUE(fs::is_empty(missing));
    EXPECT_EQ(fs::status(missing).permissions(), fs::perms::owner_all);
}

TEST_F(ModeRun, PairSecretFromAFileOrStandardInputWinsOverTheOption) {
    const fs::path secretFile = tmp_ / "secret.txt";
    std::ofstream(secretFile) << "  " << kSecret << "\n";
    struct Row {
        std::vector<std::string> extra;
        std::optional<std::string> input;
    };
    const std::vector<Row> rows{
        {{"--pair-secret-file", secretFile.string()}, std::nullopt},
        {{"--pair-secret-file", "-"}, kSecret + "\r\n"},
        {{"--sdk-token-file", "-", "--pair-secret-file", secretFile.string()}, kLocalToken},
    };
    for (const Row& row : rows) {
        Backend backend;
        std::vector<std::string> arguments{
            "--cloud-url",   backend.server.baseURL(), "--pair-code",      kCode,
            "--pair-secret", "ignored-secret",         "--self-test-cloud"};
        arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
        const ProcessResult result = run(arguments, {{"KIVO_SDK_TOKEN", kLocalToken}}, row.input);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const auto ticket = backend.find("/api/kivo/pair/ticket");
        ASSERT_TRUE(ticket);
        EXPECT_EQ(Json::parse(ticket->body)["pairSecret"], kSecret);
        expectNoSecrets(result);
    }
    fs::remove(secretFile);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
