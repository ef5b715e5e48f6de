// Where the SDK token comes from, how it is cleaned and when it is well formed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/sdk_token.h"
#include "support/files.h"
#include "support/process_runner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using KivoSeltraPairCLI::isValidSDKToken;
using KivoSeltraPairCLI::readSDKToken;

namespace {

const std::string kValid = "kbst_ValidToken-0123.abc_XYZ";

class TokenSources : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIVO_SDK_TOKEN", std::nullopt);
        env_.set("KIVOBRICK_SDK_TOKEN", std::nullopt);
    }
    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        writeFile(path, content);
        return path.string();
    }
    ScopedEnv env_;  // the tests' own changes are undone with it
    TempDir temp_{"kivo-token-test"};
    fs::path dir_ = temp_.path();
};

TEST_F(TokenSources, FileIsReadAndTrimmed) {
    EXPECT_EQ(readSDKToken(write("t", kValid + "\n"), std::nullopt), kValid);
    EXPECT_EQ(readSDKToken(write("u", "\xE3\x80\x80 \t" + kValid + "\r\n\xC2\x85"), std::nullopt),
              kValid);
    EXPECT_EQ(readSDKToken(write("blank", " \n\t\n"), std::nullopt), std::nullopt);
}

TEST_F(TokenSources, FileWinsOverDirectAndEnvironment) {
    setenv("KIVO_SDK_TOKEN", "kbst_FromEnvironment01", 1);
    EXPECT_EQ(readSDKToken(write("t", kValid), std::string("kbst_FromDirectValue")), kValid);
}

TEST_F(TokenSources, DirectWinsOverEnvironmentEvenWhenEmpty) {
    setenv("KIVO_SDK_TOKEN", "kbst_FromEnvironment01", 1);
    EXPECT_EQ(readSDKToken(std::nullopt, std::string(" kbst_FromDirectValue ")),
              "kbst_FromDirectValue");
    EXPECT_EQ(readSDKToken(std::nullopt, std::string("")), std::nullopt);
}

TEST_F(TokenSources, EnvironmentOrder) {
    struct Row {
        std::optional<std::string> primary, secondary, expected;
    };
    const std::vector<Row> rows{
        {"kbst_PrimaryValue01", "kbst_SecondaryValue1", "kbst_PrimaryValue01"},
        {"", "kbst_SecondaryValue1", "kbst_SecondaryValue1"},
        {std::nullopt, "kbst_SecondaryValue1", "kbst_SecondaryValue1"},
        // Set and not empty: chosen, trims to nothing, and the secondary is not consulted.
        {"  \n", "kbst_SecondaryValue1", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        unsetenv("KIVO_SDK_TOKEN");
        unsetenv("KIVOBRICK_SDK_TOKEN");
        if (row.primary)
            setenv("KIVO_SDK_TOKEN", row.primary->c_str(), 1);
        if (row.secondary)
            setenv("KIVOBRICK_SDK_TOKEN", row.secondary->c_str(), 1);
        EXPECT_EQ(readSDKToken(std::nullopt, std::nullopt), row.expected)
            << (row.primary ? *row.primary : "(unset)");
    }
}

TEST_F(TokenSources, UnreadableFilesAreReportedWithTheExpandedPath) {
    const std::string missing = (dir_ / "missing").string();
    for (const std::string& path : {missing, dir_.string() /* a directory */,
                                    write("latin1", "kbst_\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9")}) {
        try {
            readSDKToken(path, std::nullopt);
            ADD_FAILURE() << "no error for " << path;
        } catch (const KivoSeltraPairCLI::KivoUnreadableFile& error) {
            EXPECT_EQ(error.path(), path);
        }
    }
}

TEST_F(TokenSources, TildeIsTheHomeDirectory) {
    ScopedEnv home("HOME", dir_.string());
    write("token.txt", kValid);
    EXPECT_EQ(readSDKToken(std::string("~/token.txt"), std::nullopt), kValid);
    try {
        readSDKToken(std::string("~/absent.txt"), std::nullopt);
        ADD_FAILURE();
    } catch (const KivoSeltraPairCLI::KivoUnreadableFile& error) {
        EXPECT_EQ(error.path(), (dir_ / "absent.txt").string());
    }
}

TEST(TokenFormat, Table) {
    const std::string eight = "abcdefgh";
    struct Row {
        std::string token;
        bool valid;
    };
    const std::vector<Row> rows{
        {"kbst_" + eight, true},                   // 13 characters
        {"kbst_" + eight.substr(0, 7), false},     // 12
        {"kbst_" + std::string(256, 'a'), true},   // 261
        {"kbst_" + std::string(257, 'a'), false},  // 262
        {"kbst_AZaz09-._x", true},
        {"KBST_" + eight, false},
        {"kbst" + eight + "x", false},
        {"kbst_abc+defgh", false},
        {"kbst_abc/defgh", false},
        {"kbst_abc=defgh", false},
        {"kbst_abc defgh", false},
        {"kbst_abcd\xC3\xA9"
         "fgh",
         false},  // é
        {"kbst_abcdefgh\n", false},
        {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(isValidSDKToken(row.token), row.valid) << row.token;
}

// Real processes: standard input and the mode's token policy.
struct LocalRun {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::map<std::string, std::optional<std::string>> environment;
    int status;
    std::string err;
};

ProcessResult runLocal(const LocalRun& run, const std::string& stateDir) {
    ProcessOptions options;
    options.arguments = run.arguments;
    options.arguments.insert(options.arguments.end(), {"--state-dir", stateDir});
    options.standardInput = run.input;
    options.environment = run.environment;
    options.environment.emplace("KIVO_SDK_TOKEN", std::nullopt);
    options.environment.emplace("KIVOBRICK_SDK_TOKEN", std::nullopt);
    // Keep the helper off any real Bluetooth during these checks.
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kivo-test-bus";
    return runProcess(helperPath(), options);
}

TEST(TokenPolicy, LocalModeOutcomes) {
    const std::string required =
        "ERROR: SDK token is required. Pass --sdk-token-file <path> or set KIVO_SDK_TOKEN.\n"
        "Run with --help for usage.\n";
    const std::string invalid =
        "ERROR: Invalid SDK token format (must start with kbst_ and use valid token characters).\n";
    const std::vector<LocalRun> runs{
        {{"--sdk-token-file", "-"}, "", {}, 2, required},
        {{"--sdk-token-file", "-"}, " \n\n\t", {}, 2, required},
        {{"--sdk-token-file", "-"}, "kbst_SecretAbc\xFF\xFEzz", {}, 2, invalid},
        {{"--sdk-token", ""}, std::nullopt, {{"KIVO_SDK_TOKEN", kValid}}, 2, required},
        {{"--sdk-token", "kbst_Secret+Value"}, std::nullopt, {}, 2, invalid},
        {{}, std::nullopt, {{"KIVO_SDK_TOKEN", "kbst_Secret"}}, 2, invalid},
    };
    const TempDir temp("kivo-policy");
    const fs::path stateDir = temp.path() / "state";
    for (const LocalRun& run : runs) {
        const ProcessResult result = runLocal(run, stateDir.string());
        EXPECT_EQ(result.exitStatus, run.status) << result.err;
        if (!run.err.empty()) {
            EXPECT_EQ(result.err, run.err);
        }
        // Neither the token nor any part of it after the prefix is ever printed.
        EXPECT_EQ(result.err.find("Secret"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Secret"), std::string::npos) << result.out;
    }
    EXPECT_FALSE(fs::exists(stateDir));
}

TEST(TokenPolicy, StandardInputTokenIsAcceptedAndNeverPrinted) {
    const TempDir temp("kivo-stdin");
    const fs::path stateDir = temp.path() / "state";
    const ProcessResult result = runLocal(
        {{"--sdk-token-file", "-"}, "  kbst_SecretStdinValue01\n", {}, 0, ""}, stateDir.string());
    // Past the token checks, the run fails for want of Bluetooth, not for the token.
    EXPECT_NE(result.exitStatus, 2) << result.err;
    EXPECT_EQ(result.err.find("SDK token"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("SecretStdinValue"), std::string::npos);
    EXPECT_EQ(result.out.find("SecretStdinValue"), std::string::npos);
}

TEST(TokenPolicy, UnreadableTokenFileEndsWithStatus2BeforeAnythingElse) {
    const TempDir temp("kivo-unreadable");
    const fs::path stateDir = temp.path() / "state";
    const ProcessResult result =
        runLocal({{"--sdk-token-file", "/nonexistent/kivo/token"}, std::nullopt, {}, 0, ""},
                 stateDir.string());
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, "ERROR: Could not read SDK token file: /nonexistent/kivo/token\n");
    EXPECT_FALSE(fs::exists(stateDir));
}

}  // namespace
