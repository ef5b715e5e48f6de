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

// The usage text as a user reads it, with the built-in defaults filled in.
const std::string kUsage = R"(KIVO PINDO / KivoNimbo Linux BLE Pairing Helper (Community Pairing v5)

Usage (Cloud Auto-Pairing Mode — recommended):
  kivoseltra-pair --cloud-url <https://...> --pair-code <code>
                  --pair-secret <secret> | [--pair-secret-file <path>]
                  [--kivo-name <name>] [--ble-name <name>]
                  [--sdk-token-file <path> | --sdk-token <token>]
                  [--timeout <seconds>]

Usage (KivoTazu QR Handoff Mode):
  kivoseltra-pair --kivotazu-qr [--sdk-token-file <path> | --sdk-token <token>]
                  [--ble-name <name>] [--timeout <seconds>]

Usage (Local State Directory Mode):
  kivoseltra-pair [--sdk-token-file <path> | --sdk-token <token>]
                  [--state-dir <dir>] [--ble-name <name>]
                  [--timeout <seconds>] [--force]

Usage (Help):
  kivoseltra-pair --help

Cloud Auto-Pairing Options:
  --cloud-url <url>        KivoNimbo backend base URL (requires https://, or
                           http://127.0.0.1 / http://localhost for local testing).
  --pair-code <code>       One-time pairing code issued by /api/kivo/pair/start.
  --pair-secret <secret>   One-time pairing secret issued by /api/kivo/pair/start.
  --pair-secret-file <path>
                           Read the pair secret from a file, or - for standard input.
  --kivo-name <name>       Optional custom Kivo display name to submit.
  --ble-name <name>        Override BLE local name (default in cloud mode: ticket bleName
                           or "KB-mac"; local mode: "KB-mac").
  --self-test-cloud        Offline self-test for cloud HTTP flow without Bluetooth
                           (ONLY allowed with http://127.0.0.1 or http://localhost).

KivoTazu QR Handoff Options:
  --kivotazu-qr            Advertise KB-mac via BLE v5, emit compact KIVOTAZU_QR_JSON=...
                           on completion, wipe ephemeral state directory, and exit 0.
                           A valid SDK token is required in this mode.
  --self-test-kivotazu-qr  Offline self-test emitting synthetic KIVOTAZU_QR_JSON=...
                           without Bluetooth hardware and exiting 0 cleanly.

Local Mode & Shared Options:
  --sdk-token-file <path>  Read SDK token (kbst_...) from a file or - for stdin.
  --sdk-token <token>      Pass SDK token directly (prefer --sdk-token-file or KIVO_SDK_TOKEN).
  --state-dir <dir>        Isolated state directory to write identity.json & pairing.json
                           in local mode (default: ~/Documents/KivoSeltra/.kivo-state).
  --timeout <seconds>      BLE advertising timeout in seconds (default: 600).
  --force                  Overwrite an existing pairing.json in --state-dir (local mode).
  -h, --help               Show this help and exit without starting Bluetooth.

Environment:
  KIVO_SDK_TOKEN           SDK token (kbst_...) if --sdk-token-file / --sdk-token are not given.
  KIVOBRICK_SDK_TOKEN      Secondary fallback env var for SDK token.

Notes:
  - Cloud mode uses an ephemeral 0700 temp directory and wipes it on exit/SIGINT.
  - Generates a brand-new random node_id ("brick-xxxxxx") and MAC (or uses ticket identity).
  - Never reads or modifies ~/.kivobrick, Velgard-iOS, or KivoTazu.
  - Never prints or logs any SDK token, access token, refresh token, or pair secret.
)";

TEST(Usage, HelpPrintsTheTextAsWrittenAndExits0) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                      {"-h"},
                                                      {"--help", "--bogus"},
                                                      {"--force", "--help", "--timeout"}}) {
        ProcessOptions options;
        options.arguments = arguments;
        const ProcessResult result = runProcess(helperPath(), options);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, kUsage) << ::testing::PrintToString(arguments);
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

TEST(Parse, TextValuesAreDecodedPathsStayAsTyped) {
    const std::string bad = "x\xff";
    const std::string decoded = "x\xEF\xBF\xBD";
    const KivoParseResult cloud = KivoSeltraPairCLI::parseArguments(
        {"--cloud-url", bad, "--pair-code", bad, "--pair-secret", bad, "--kivo-name", bad,
         "--ble-name", bad, "--sdk-token", bad, "--sdk-token-file", bad, "--pair-secret-file", bad,
         "--state-dir", bad});
    ASSERT_EQ(cloud.mode, KivoRunMode::cloud);
    const KivoOptions& o = cloud.options;
    for (const auto& text : {o.cloudURLRaw, o.pairCode, o.pairSecret, o.kivoNameOverride,
                             o.bleNameOverride, o.sdkTokenDirect}) {
        EXPECT_EQ(text, decoded);
    }
    // The system opens paths by their bytes.
    EXPECT_EQ(o.sdkTokenFile, bad);
    EXPECT_EQ(o.pairSecretFile, bad);
    EXPECT_EQ(o.stateDirPath, bad);
    // Valid text, "ï¿½" itself included, is unchanged.
    const std::string valid = "ã­ã ï¿½";
    EXPECT_EQ(KivoSeltraPairCLI::parseArguments({"--kivo-name", valid}).options.kivoNameOverride,
              valid);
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
