// Local mode's checks before Bluetooth: the overwrite guard, where the state
// directory lies, and the advertised name; then its time-out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/output_texts.h"
#include "support/files.h"
#include "support/https_test_server.h"
#include "support/process_runner.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kToken = "kbst_LocalModeToken0001";

ProcessResult runHelper(std::vector<std::string> arguments, const fs::path& home,
                        const std::string& workingDirectory = "",
                        const std::optional<std::string>& token = kToken) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["KIVO_SDK_TOKEN"] = token;
    options.environment["KIVOBRICK_SDK_TOKEN"] = std::nullopt;
    options.environment["HOME"] = home.string();
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kivo-test-bus";
    options.workingDirectory = workingDirectory;
    return runProcess(helperPath(), options);
}

// A whole pairing under kivo-ble-sim, whose token check goes to server.
ProcessOptions pairingOptions(const KivoTestHTTP::TestHTTPServer& server) {
    ProcessOptions options;
    options.environment["KIVO_SDK_TOKEN"] = kToken;
    options.environment["KIVOBRICK_SDK_TOKEN"] = std::nullopt;
    options.environment["KIVO_API_BASE"] = server.baseURL();
    options.environment["CURL_CA_BUNDLE"] = server.caFile().string();
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
    return options;
}

std::string guardText(const fs::path& pairingFile) {
    return "ERROR: Pairing file already exists at " + pairingFile.string() +
           ".\nRefusing to overwrite without --force.\n";
}

TEST(LocalModeGuard, AnythingNamedPairingJsonStopsTheRunBeforeTheTokenIsRead) {
    TempDir dir("kivo-local");
    const fs::path state = dir.path() / "state";
    fs::create_directories(state);
    const fs::path pairing = state / "pairing.json";
    struct Row {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Row> rows{
        {"a file", [&] { std::ofstream(pairing) << "{}"; }},
        {"a directory", [&] { fs::create_directory(pairing); }},
        {"a dangling link", [&] { fs::create_symlink(dir.path() / "nowhere", pairing); }},
    };
    for (const Row& row : rows) {
        fs::remove_all(pairing);
        row.plant();
        // No token at all: the guard still speaks first.
        const ProcessResult result =
            runHelper({"--state-dir", state.string()}, dir.path(), "", std::nullopt);
        EXPECT_EQ(result.exitStatus, 1) << row.what;
        EXPECT_EQ(result.err, guardText(pairing)) << row.what;
        EXPECT_EQ(result.out, "");
    }
}

TEST(LocalModeGuard, PathsAreExpandedAndAbsolute) {
    TempDir dir("kivo-local");
    fs::create_directories(dir.path() / "Documents/KivoSeltra/.kivo-state");
    std::ofstream(dir.path() / "Documents/KivoSeltra/.kivo-state/pairing.json") << "{}";
    fs::create_directories(dir.path() / "work/rel");
    std::ofstream(dir.path() / "work/rel/pairing.json") << "{}";
    std::ofstream(dir.path() / "work/pairing.json") << "{}";
    // work/link/.. is real, not work: the guard must look where the system goes.
    fs::create_directories(dir.path() / "real/sub");
    fs::create_directories(dir.path() / "real/b");
    std::ofstream(dir.path() / "real/b/pairing.json") << "{}";
    fs::create_directory_symlink(dir.path() / "real/sub", dir.path() / "work/link");
    struct Row {
        std::vector<std::string> arguments;
        fs::path expected;
    };
    const std::vector<Row> rows{
        {{}, dir.path() / "Documents/KivoSeltra/.kivo-state/pairing.json"},
        {{"--state-dir", "~/Documents/KivoSeltra/.kivo-state"},
         dir.path() / "Documents/KivoSeltra/.kivo-state/pairing.json"},
        {{"--state-dir", "rel"}, dir.path() / "work/rel/pairing.json"},
        {{"--state-dir", "./rel/"}, dir.path() / "work/rel/pairing.json"},
        {{"--state-dir", "rel//"}, dir.path() / "work/rel/pairing.json"},
        {{"--state-dir", ""}, dir.path() / "work/pairing.json"},
        {{"--state-dir", "link/../b/"}, dir.path() / "work/link/../b/pairing.json"},
        {{"--state-dir", (dir.path() / "work/link/../b").string()},
         dir.path() / "work/link/../b/pairing.json"},
    };
    for (const Row& row : rows) {
        const ProcessResult result =
            runHelper(row.arguments, dir.path(), (dir.path() / "work").string());
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, guardText(row.expected)) << ::testing::PrintToString(row.arguments);
    }
}

TEST(LocalModeGuard, ForceGoesOnAndLeavesTheOldFileUntilANewPairing) {
    TempDir dir("kivo-local");
    const fs::path pairing = dir.path() / "pairing.json";
    std::ofstream(pairing) << R"({"old":true})";
    const ProcessResult result =
        runHelper({"--state-dir", dir.path().string(), "--force"}, dir.path());
    // Past the guard and the token, the run ends for want of Bluetooth.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "ERROR: Bluetooth LE peripheral mode is unsupported on this computer (no BlueZ "
              "adapter with LE advertising).\n");
    EXPECT_EQ(readFile(pairing), R"({"old":true})");
}

TEST(LocalModeTimeout, WholeSecondsTruncated) {
    const std::vector<std::pair<double, std::string>> rows{
        {0.5, "0s"}, {90.9, "90s"}, {600, "600s"}, {1.5, "1s"}, {1e3, "1000s"}};
    for (const auto& [seconds, text] : rows) {
        EXPECT_EQ(KivoTexts::timedOut(seconds), "ERROR: Pairing timed out after " + text + ".\n");
    }
}

// Under the simulated bluetoothd, with no phone: the advertised name, the state
// directory as printed, and the time-out leaving an existing pairing in place.
TEST(LocalModeUnderSimulator, NameIsTrimmedOrDefaultAndTheTimeOutKeepsOldState) {
    TempDir dir("kivo-local");
    const fs::path pairing = dir.path() / "pairing.json";
    std::ofstream(pairing) << R"({"old":true})";
    const std::vector<std::pair<std::string, std::string>> rows{
        {"   \t", "KB-mac"},
        {"  My Desk \n", "My Desk"},
        {"Kivo", "Kivo"},
        // An invalid byte is decoded, not handed to D-Bus as it stands.
        {"Desk\xff"
         "1",
         "Desk\xEF\xBF\xBD"
         "1"}};
    for (const auto& [given, advertised] : rows) {
        ProcessOptions options;
        options.environment["KIVO_SDK_TOKEN"] = kToken;
        const ProcessResult result =
            runUnderBleSim({"--scenario", "none"},
                           {helperPath(), "--state-dir", dir.path().string() + "/", "--force",
                            "--timeout", "0.5", "--ble-name", given},
                           options);
        EXPECT_NE(result.out.find("READY ble_name=" + advertised + " node_id=brick-"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("State directory: " + dir.path().string() + "\n"),
                  std::string::npos);
        EXPECT_NE(result.out.find("select \"" + advertised + "\"\n"), std::string::npos);
        EXPECT_NE(result.err.find("ERROR: Pairing timed out after 0s.\n"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find(kToken), std::string::npos);
        EXPECT_EQ(readFile(pairing), R"({"old":true})");
    }
}

// A whole pairing into a state directory reached through a symbolic link and
// "..": the files land where the system resolves the path, and that is where the
// guard of the next run looks.
TEST(LocalModeUnderSimulator, StateDirectoryThroughALinkIsWhereTheGuardLooks) {
    TempDir dir("kivo-local");
    fs::create_directories(dir.path() / "real/sub");
    fs::create_directories(dir.path() / "work");
    fs::create_directory_symlink(dir.path() / "real/sub", dir.path() / "work/link");
    const fs::path given = dir.path() / "work/link/../b";
    const std::string accessToken = "dev-access-linked-0123456789";

    KivoTestHTTP::TestHTTPServer server(KivoTestHTTP::Transport::https);
    server.setHandler(
        [](const KivoTestHTTP::RecordedRequest&) { return KivoTestHTTP::Reply(200, "[]"); });
    ProcessOptions options = pairingOptions(server);
    options.timeout = std::chrono::milliseconds(90000);
    const ProcessResult paired = runUnderBleSim(
        {"--scenario", "provision", "--expect-exit", "0", "--access-token", accessToken},
        {helperPath(), "--state-dir", given.string()}, options);
    ASSERT_EQ(paired.exitStatus, 0) << paired.out << paired.err;
    EXPECT_NE(paired.out.find("PAIRED_OK state_dir=" + given.string() + " node_id="),
              std::string::npos);
    std::ifstream in(dir.path() / "real/b/pairing.json");
    ASSERT_TRUE(in) << "not saved where the system resolves the path";
    EXPECT_EQ(Json::parse(in)["access_token"], accessToken);
    EXPECT_FALSE(fs::exists(dir.path() / "work/b"));

    const ProcessResult again = runHelper({"--state-dir", given.string()}, dir.path());
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, guardText(given / "pairing.json"));
}

// A whole pairing into a state directory whose parent someone else can change:
// that user could swap the directory for a link mid-save. The save is refused,
// the phone is told, and nothing is made or written; in a sticky parent, where
// only the owner moves entries, the pairing goes through.
TEST(LocalModeUnderSimulator, AStateDirectoryOthersCouldSwapIsNotSavedInto) {
    const bool asRoot = geteuid() == 0;
    KivoTestHTTP::TestHTTPServer server(KivoTestHTTP::Transport::https);
    server.setHandler(
        [](const KivoTestHTTP::RecordedRequest&) { return KivoTestHTTP::Reply(200, "[]"); });
    // 65534: another user, and a group with others in it ("nogroup").
    const struct {
        const char* name;
        mode_t mode;
        std::optional<std::pair<uid_t, gid_t>> owner;
        bool saved;
    } rows[] = {
        {"writable by all", 0777, std::nullopt, false},
        {"writable by a group of others", 0775, std::pair(geteuid(), gid_t{65534}), false},
        {"another user's", 0755, std::pair(uid_t{65534}, gid_t{65534}), false},
        {"sticky and writable by all", 01777, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.owner && !asRoot)
            continue;
        TempDir dir("kivo-local");
        const fs::path shared = dir.path() / "shared";
        fs::create_directory(shared);
        ::chmod(shared.c_str(), row.mode);
        if (row.owner) {
            ASSERT_EQ(::chown(shared.c_str(), row.owner->first, row.owner->second), 0);
        }
        const fs::path state = shared / "state";

        const ProcessOptions options = pairingOptions(server);
        std::vector<std::string> phone = {"--scenario", "provision"};
        if (row.saved) {
            phone.insert(phone.end(), {"--expect-exit", "0"});
        } else {
            phone.insert(phone.end(), {"--expect-status", "error_storage", "--expect-exit", "1"});
        }
        const ProcessResult result = runUnderBleSim(
            phone, {helperPath(), "--state-dir", state.string(), "--timeout", "4"}, options);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        if (row.saved) {
            EXPECT_NE(result.out.find("PAIRED_OK state_dir=" + state.string()), std::string::npos);
            EXPECT_TRUE(fs::exists(state / "pairing.json"));
            continue;
        }
        EXPECT_NE(result.err.find("ERROR: Failed to save pairing state: Other users can change " +
                                  shared.string() + ", which holds " + state.string() + "\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("PAIRED_OK"), std::string::npos);
        EXPECT_FALSE(fs::exists(state));
    }
}

}  // namespace
