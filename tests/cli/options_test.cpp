// The helper's command line, run as a real process: every option error, the
// usage text and the mode selection.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support/process_runner.h"

namespace {

const std::string kRunWithHelp = "Run with --help for usage.\n";

struct ErrorCase {
    std::vector<std::string> arguments;
    std::string stderrText;
};

class OptionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OptionErrors, ExactTextOnStandardErrorAndStatus2) {
    const ErrorCase& c = GetParam();
    ProcessOptions options;
    options.arguments = c.arguments;
    // A valid token in the environment must not change any of these outcomes.
    options.environment["KIVO_SDK_TOKEN"] = "kbst_EnvironmentTokenValue01";
    const ProcessResult result = runProcess(helperPath(), options);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, c.stderrText);
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, OptionErrors,
    ::testing::Values(
        ErrorCase{{"--sdk-token-file"}, "ERROR: --sdk-token-file requires a path argument.\n"},
        ErrorCase{{"--sdk-token"}, "ERROR: --sdk-token requires a token argument.\n"},
        ErrorCase{{"--state-dir"}, "ERROR: --state-dir requires a directory path.\n"},
        ErrorCase{{"--timeout"}, "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "0"}, "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "-5"}, "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "abc"},
                  "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "nan"},
                  "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", " 5"}, "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "5s"}, "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--timeout", "-inf"},
                  "ERROR: --timeout requires a positive number of seconds.\n"},
        ErrorCase{{"--cloud-url"}, "ERROR: --cloud-url requires a URL argument.\n"},
        ErrorCase{{"--pair-code"}, "ERROR: --pair-code requires a code argument.\n"},
        ErrorCase{{"--pair-secret"}, "ERROR: --pair-secret requires a secret argument.\n"},
        ErrorCase{{"--pair-secret-file"}, "ERROR: --pair-secret-file requires a path argument.\n"},
        ErrorCase{{"--kivo-name"}, "ERROR: --kivo-name requires a name argument.\n"},
        ErrorCase{{"--ble-name"}, "ERROR: --ble-name requires a name argument.\n"},
        ErrorCase{{"--bogus"}, "ERROR: Unknown option: --bogus\n" + kRunWithHelp},
        ErrorCase{{"--bogus", "--help"}, "ERROR: Unknown option: --bogus\n" + kRunWithHelp},
        ErrorCase{{"--timeout=5"}, "ERROR: Unknown option: --timeout=5\n" + kRunWithHelp},
        ErrorCase{{"-f"}, "ERROR: Unknown option: -f\n" + kRunWithHelp},
        ErrorCase{{""}, "ERROR: Unknown option: \n" + kRunWithHelp},
        ErrorCase{{"--kivotazu-qr", "--pair-code", "X"},
                  "ERROR: --kivotazu-qr / --self-test-kivotazu-qr cannot be combined with cloud "
                  "mode flags.\n" +
                      kRunWithHelp},
        ErrorCase{{"--self-test-kivotazu-qr", "--self-test-cloud"},
                  "ERROR: --kivotazu-qr / --self-test-kivotazu-qr cannot be combined with cloud "
                  "mode flags.\n" +
                      kRunWithHelp},
        ErrorCase{{"--cloud-url", "https://a.example", "--kivotazu-qr"},
                  "ERROR: --kivotazu-qr / --self-test-kivotazu-qr cannot be combined with cloud "
                  "mode flags.\n" +
                      kRunWithHelp},
        ErrorCase{{"--kivotazu-qr", "--pair-secret-file", "-"},
                  "ERROR: --kivotazu-qr / --self-test-kivotazu-qr cannot be combined with cloud "
                  "mode flags.\n" +
                      kRunWithHelp},
        ErrorCase{
            {"--pair-code", "X"},
            "ERROR: --pair-code, --pair-secret, and --self-test-cloud require --cloud-url.\n" +
                kRunWithHelp},
        ErrorCase{
            {"--pair-secret", "S"},
            "ERROR: --pair-code, --pair-secret, and --self-test-cloud require --cloud-url.\n" +
                kRunWithHelp},
        ErrorCase{
            {"--self-test-cloud"},
            "ERROR: --pair-code, --pair-secret, and --self-test-cloud require --cloud-url.\n" +
                kRunWithHelp},
        ErrorCase{
            {"--pair-secret-file", "/nonexistent"},
            "ERROR: --pair-code, --pair-secret, and --self-test-cloud require --cloud-url.\n" +
                kRunWithHelp},
        ErrorCase{{"--cloud-url", "https://a.example", "--sdk-token-file", "-",
                   "--pair-secret-file", "-"},
                  "ERROR: Only one of --sdk-token-file and --pair-secret-file can read standard "
                  "input.\n" +
                      kRunWithHelp}));

TEST(Usage, HelpPrintsTheUsageTextAndExits0) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                      {"-h"},
                                                      {"--help", "--bogus"},
                                                      {"--force", "--help", "--timeout"}}) {
        ProcessOptions options;
        options.arguments = arguments;
        const ProcessResult result = runProcess(helperPath(), options);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, KivoSeltraPairCLI::usageText() + "\n");
    }
}

TEST(Usage, TextStartsAndEndsAsWrittenAndShowsTheDefaults) {
    const std::string text = KivoSeltraPairCLI::usageText();
    EXPECT_EQ(
        text.rfind("KIVO PINDO / KivoNimbo macOS BLE Pairing Helper (Community Pairing v5)\n\n"
                   "Usage (Cloud Auto-Pairing Mode \xE2\x80\x94 recommended):\n",
                   0),
        0u);
    EXPECT_NE(text.find("                           or \"KB-mac\"; local mode: \"KB-mac\").\n"),
              std::string::npos);
    EXPECT_NE(text.find("in local mode (default: ~/Documents/KivoSeltra/.kivo-state).\n"),
              std::string::npos);
    EXPECT_NE(text.find("  --pair-secret <secret>   One-time pairing secret issued by "
                        "/api/kivo/pair/start.\n"
                        "  --pair-secret-file <path> Read the pair secret from a file or - for "
                        "stdin.\n"
                        "  --kivo-name <name>       Optional"),
              std::string::npos);
    const std::string last =
        "  - Never prints or logs any SDK token, access token, refresh token, or pair secret.";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    // Every option description starts in column 28.
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        const size_t end = text.find('\n', lineStart);
        const std::string line = text.substr(lineStart, end - lineStart);
        if (line.rfind("  --", 0) == 0 && line.rfind("  --pair-secret-file", 0) != 0) {
            EXPECT_NE(line[27], ' ') << line;
            EXPECT_EQ(line[26], ' ') << line;
        }
        if (end == std::string::npos)
            break;
        lineStart = end + 1;
    }
}

// In-process: the values the parser hands to the modes.
TEST(Parse, NoArgumentsIsLocalModeWithDefaults) {
    const KivoParseResult r = KivoSeltraPairCLI::parseArguments({});
    EXPECT_EQ(r.mode, KivoRunMode::local);
    EXPECT_EQ(r.options.stateDirPath, "~/Documents/KivoSeltra/.kivo-state");
    EXPECT_EQ(r.options.timeoutSeconds, 600);
    EXPECT_FALSE(r.options.sdkTokenFile);
    EXPECT_FALSE(r.options.sdkTokenDirect);
    EXPECT_FALSE(r.options.force);
}

TEST(Parse, ValuesAreTakenAsTheyStand) {
    const KivoParseResult r = KivoSeltraPairCLI::parseArguments(
        {"--sdk-token-file", "--help", "--state-dir", "a", "--state-dir", "b", "--timeout", "1.5",
         "--ble-name", "  spaced  ", "--force", "--force"});
    ASSERT_EQ(r.mode, KivoRunMode::local);
    EXPECT_EQ(r.options.sdkTokenFile, "--help");
    EXPECT_EQ(r.options.stateDirPath, "b");
    EXPECT_EQ(r.options.timeoutSeconds, 1.5);
    EXPECT_EQ(r.options.bleNameOverride, "  spaced  ");
    EXPECT_TRUE(r.options.force);
}

TEST(Parse, TimeoutAcceptsInfinityAndExponents) {
    EXPECT_TRUE(
        std::isinf(KivoSeltraPairCLI::parseArguments({"--timeout", "inf"}).options.timeoutSeconds));
    EXPECT_EQ(KivoSeltraPairCLI::parseArguments({"--timeout", "1e2"}).options.timeoutSeconds, 100);
}

TEST(Parse, ModeSelection) {
    struct Row {
        std::vector<std::string> arguments;
        KivoRunMode mode;
    };
    const std::vector<Row> rows{
        {{"--kivotazu-qr", "--kivo-name", "N", "--state-dir", "D", "--force"},
         KivoRunMode::kivoTazuQR},
        {{"--kivotazu-qr", "--self-test-kivotazu-qr"}, KivoRunMode::kivoTazuQR},
        {{"--cloud-url", "U"}, KivoRunMode::cloud},
        {{"--cloud-url", "U", "--force", "--state-dir", "x"}, KivoRunMode::cloud},
        {{"--cloud-url", "U", "--pair-secret-file", "-"}, KivoRunMode::cloud},
        {{"--kivo-name", "N"}, KivoRunMode::local},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KivoSeltraPairCLI::parseArguments(row.arguments).mode, row.mode)
            << ::testing::PrintToString(row.arguments);
    }
    const auto both =
        KivoSeltraPairCLI::parseArguments({"--kivotazu-qr", "--self-test-kivotazu-qr"});
    EXPECT_TRUE(both.options.selfTestKivoTazuQR);
}

}  // namespace
