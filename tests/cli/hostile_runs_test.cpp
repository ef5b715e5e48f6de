// The helper as a real process against a hostile backend (a loopback HTTPS
// server that answers whatever the test wants), a hostile phone (kivo-ble-sim),
// signals and a reader that goes away. Whatever happens, the phone's tokens
// must not stay on disk, and nothing from outside may forge an output line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/process.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/https_test_server.h"
#include "support/process_memory.h"
#include "support/process_runner.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using KivoTestHTTP::RecordedRequest;
using KivoTestHTTP::Reply;

namespace {

const std::string kCode = "HOSTILE-CODE-1";
const std::string kSecret = "hostile_pair_secret_value_42";
const std::string kSdkToken = "kbst_HostileBackendToken0001";
const std::string kAccessToken = "phone-access-token-7f3a9c";
const std::string kRefreshToken = "phone-refresh-token-1b2c3d";
const std::string kSubmitFailed =
    "ERROR: KivoNimbo へのペアリング情報送信に失敗しました (HTTP 200, error=http_200)。\n";

std::string deepJSON() {
    return std::string(300000, '[') + std::string(300000, ']');
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

class HostileRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = dir_ / "tmp";
        fs::create_directories(tmp_);
        ticket_ = Json{{"ok", true}, {"sdkToken", kSdkToken}}.dump();
        setSubmission({}, Reply(200, R"({"ok":true})"));
        server_.setHandler([this](const RecordedRequest& request) { return answer(request); });
    }

    void TearDown() override {
        ending_ = true;  // no answer stays held back
    }

    Reply answer(const RecordedRequest& request) {
        if (request.path == "/api/kivo/pair/ticket")
            return Reply(ticketStatus_, ticket_);
        if (request.path == "/fetch_vms")
            return Reply(200, R"({"vms":[]})");
        if (request.path == "/api/kivo/pair/submit") {
            // Held back until the test lets it go (a file appears).
            const auto [release, reply] = submission();
            if (!release.empty()) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!fs::exists(release) && !ending_ &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            return reply;
        }
        return Reply(404, "");
    }

    // What the next submission gets: held back until release exists (when
    // given), then answered with reply. Set from the test, read by the server.
    void setSubmission(fs::path release, Reply reply) {
        std::lock_guard lock(mutex_);
        releaseFile_ = std::move(release);
        submit_ = std::move(reply);
    }
    std::pair<fs::path, Reply> submission() {
        std::lock_guard lock(mutex_);
        return {releaseFile_, submit_};
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"TMPDIR", tmp_.string()},
                {"KIVO_API_BASE", server_.baseURL()},
                {"CURL_CA_BUNDLE", server_.caFile().string()},
                {"KIVO_SDK_TOKEN", std::nullopt},
                {"KIVOBRICK_SDK_TOKEN", std::nullopt}};
    }

    std::vector<std::string> cloudArguments(bool selfTest) const {
        std::vector<std::string> arguments{"--cloud-url", server_.baseURL(), "--pair-code",
                                           kCode,         "--pair-secret",   kSecret};
        if (selfTest)
            arguments.push_back("--self-test-cloud");
        return arguments;
    }

    ProcessResult runHelper(const std::vector<std::string>& arguments) const {
        ProcessOptions options;
        options.arguments = arguments;
        options.environment = environment();
        return runProcess(helperPath(), options);
    }

    // The helper under kivo-ble-sim, whose phone provisions with these options.
    ProcessResult underSimulatedPhone(const std::vector<std::string>& phone,
                                      const std::vector<std::string>& helperArguments) const {
        std::vector<std::string> simArguments{"--scenario", "provision"};
        simArguments.insert(simArguments.end(), phone.begin(), phone.end());
        std::vector<std::string> command{helperPath()};
        command.insert(command.end(), helperArguments.begin(), helperArguments.end());
        ProcessOptions options;
        options.environment = environment();
        return runUnderBleSim(simArguments, command, options);
    }

    std::size_t requestsTo(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) count += request.path == path ? 1 : 0;
        return count;
    }

    bool tmpIsEmpty() const { return fs::is_empty(tmp_); }

    // A cloud self-test run whose submission the backend holds back until
    // release exists.
    std::unique_ptr<ChildProcess> startHeldRun(const fs::path& release) {
        setSubmission(release, Reply(200, R"({"ok":true})"));
        ProcessOptions options;
        options.arguments = cloudArguments(true);
        options.environment = environment();
        return std::make_unique<ChildProcess>(helperPath(), options);
    }

    // Whether the backend has got more than `before` submissions (within a
    // generous safety limit).
    bool waitForSubmissionsBeyond(std::size_t before) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (requestsTo("/api/kivo/pair/submit") == before &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requestsTo("/api/kivo/pair/submit") > before;
    }

    void expectNoSecrets(const std::string& text) const {
        for (const std::string& secret : {kSdkToken, kAccessToken, kRefreshToken, kSecret}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "leaked: " << secret;
        }
    }

    // Short: kivo-ble-sim puts its bus socket below TMPDIR.
    TempDir temp_{"kivo-h"};
    fs::path dir_ = temp_.path(), tmp_;
    KivoTestHTTP::TestHTTPServer server_;
    std::string ticket_;
    int ticketStatus_ = 200;

  private:
    std::atomic<bool> ending_{false};
    std::mutex mutex_;
    Reply submit_;
    fs::path releaseFile_;
};

// ---- deep JSON -------------------------------------------------------------------

TEST_F(HostileRuns, DeepTicketIsAFailedTicket) {
    ticket_ = deepJSON();
    const ProcessResult result = runHelper(cloudArguments(false));
    EXPECT_EQ(result.exitStatus, 1) << result.termSignal;
    EXPECT_EQ(result.err,
              "ERROR: ペアリングチケットの取得に失敗しました (HTTP 200, error=http_200)。"
              "ペアリングコードの有効期限や入力内容を確認してください。\n");
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(HostileRuns, DeepSubmissionAnswerIsAFailedSubmissionAndWipes) {
    setSubmission({}, Reply(200, deepJSON()));
    const ProcessResult result = runHelper(cloudArguments(true));
    EXPECT_EQ(result.exitStatus, 1) << result.termSignal;
    EXPECT_EQ(result.err, kSubmitFailed);
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_EQ(requestsTo("/api/kivo/pair/submit"), 1u);
}

// The same after a real pairing, where the directory holds the phone's tokens.
TEST_F(HostileRuns, DeepSubmissionAnswerAfterAPairingWipesThePhonesTokens) {
    setSubmission({}, Reply(200, deepJSON()));
    const ProcessResult result =
        underSimulatedPhone({"--mtu", "23", "--access-token", kAccessToken, "--refresh-token",
                             kRefreshToken, "--expect-exit", "1"},
                            cloudArguments(false));
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.err.find(kSubmitFailed), std::string::npos) << result.err;
    EXPECT_TRUE(tmpIsEmpty());
    EXPECT_EQ(requestsTo("/api/kivo/pair/submit"), 1u);
    expectNoSecrets(result.out + result.err);
}

// ---- a reader that goes away ---------------------------------------------------------

// The app quits while the submission runs: the helper's next line meets a closed
// pipe. It must still wipe and end with its own status, not die of SIGPIPE.
TEST_F(HostileRuns, ReaderGoneDuringTheSubmissionLeavesNothingBehind) {
    const struct {
        std::string name;
        Reply submit;
        int status;
    } rows[] = {
        {"failure", Reply(500, R"({"ok":false,"error":"boom"})"), 1},
        {"success", Reply(200, R"({"ok":true})"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path release = dir_ / ("reader-gone-" + row.name);
        setSubmission(release, row.submit);
        // Both streams share one pipe, as with the app. The reader takes the
        // first two lines, closes its end, and only then lets the submission go.
        // The helper starts with SIGPIPE at its default action, as from a
        // desktop session (the test process itself ignores it).
        const std::string script =
            "env --default-signal=PIPE \"$0\" \"$@\" 2>&1 | "
            "{ read -r a; read -r b; exec 0<&-; : > \"$KIVO_RELEASE\"; }; "
            "echo \"helper-status=${PIPESTATUS[0]}\" >&2";
        ProcessOptions options;
        options.arguments = {"-c", script, helperPath()};
        const auto arguments = cloudArguments(true);
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment();
        options.environment["KIVO_RELEASE"] = release.string();
        const ProcessResult result = runProcess("/bin/bash", options);
        EXPECT_EQ(result.err, "helper-status=" + std::to_string(row.status) + "\n");
        EXPECT_TRUE(tmpIsEmpty());
    }
}

// ---- signals -------------------------------------------------------------------------

// A signal while the submission waits for the backend ends the run at once,
// with the wipe and the signal's status, not after the request's time-out.
TEST_F(HostileRuns, SignalDuringASlowSubmissionEndsTheRunWithItsStatus) {
    const struct {
        int signo;
        int status;
    } rows[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}, {SIGQUIT, 131}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signo);
        const fs::path release = dir_ / ("held-" + std::to_string(row.signo));
        setSubmission(release, Reply(200, R"({"ok":true})"));
        const std::size_t before = requestsTo("/api/kivo/pair/submit");
        ProcessOptions options;
        options.arguments = cloudArguments(true);
        options.environment = environment();
        ChildProcess helper(helperPath(), options);
        ASSERT_TRUE(helper.waitForLine("Ticket verified.")) << helper.err();
        // The submission has reached the backend, which holds its answer back.
        ASSERT_TRUE(waitForSubmissionsBeyond(before));
        ASSERT_FALSE(tmpIsEmpty());
        helper.signal(row.signo);
        const ProcessResult result = helper.finish();
        std::ofstream(release).close();  // let the held answer go
        EXPECT_EQ(result.exitStatus, row.status) << result.err;
        EXPECT_EQ(result.out.find("✅"), std::string::npos);
        EXPECT_TRUE(tmpIsEmpty());
    }
}

// The submission no longer holds the main queue; the run's time-out must still
// leave a submission that has started alone.
TEST_F(HostileRuns, TimeOutDoesNotCutAStartedSubmissionOff) {
    setSubmission({}, Reply(200, R"({"ok":true})").after(std::chrono::seconds(11)));
    auto arguments = cloudArguments(false);
    arguments.insert(arguments.end(), {"--timeout", "10"});
    const ProcessResult result = underSimulatedPhone(
        {"--access-token", kAccessToken, "--refresh-token", kRefreshToken, "--expect-exit", "0"},
        arguments);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("✅ KivoNimbo への自動接続が完了しました！"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err.find("timed out"), std::string::npos) << result.err;
    EXPECT_TRUE(tmpIsEmpty());
}

// The out-of-memory killer or kill -9 during a submission gives the run no
// chance to wipe. The next run finds the directory that no live process holds,
// zero-fills its files and removes it; the directory of a run that still lives
// stays as it is.
TEST_F(HostileRuns, WhatAKilledRunLeftIsWipedByTheNextRunButALiveRunsIsNot) {
    // Starts a run whose submission the backend holds; answers its directory.
    const auto startHeld = [&](const fs::path& release, std::unique_ptr<ChildProcess>& run) {
        const std::size_t before = requestsTo("/api/kivo/pair/submit");
        std::set<fs::path> known;
        for (const auto& entry : fs::directory_iterator(tmp_)) known.insert(entry.path());
        run = startHeldRun(release);
        if (!waitForSubmissionsBeyond(before))
            return fs::path();
        for (const auto& entry : fs::directory_iterator(tmp_)) {
            if (!known.contains(entry.path()))
                return entry.path();
        }
        return fs::path();
    };

    std::unique_ptr<ChildProcess> killed;
    const fs::path killedDir = startHeld(dir_ / "release-killed", killed);
    ASSERT_FALSE(killedDir.empty()) << killed->err();
    std::vector<std::pair<int, std::size_t>> held;
    for (const char* file : {"pairing.json", "identity.json"}) {
        const int fd = ::open((killedDir / file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        held.emplace_back(fd, fs::file_size(killedDir / file));
    }
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->finish().termSignal, SIGKILL);
    ASSERT_TRUE(fs::exists(killedDir / "pairing.json"));

    std::unique_ptr<ChildProcess> live;
    const fs::path liveDir = startHeld(dir_ / "release-live", live);
    ASSERT_FALSE(liveDir.empty()) << live->err();
    EXPECT_FALSE(fs::exists(killedDir));
    for (const auto& [fd, size] : held) {
        EXPECT_GT(size, 10u);
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                  std::string(size, '\0'));
        ::close(fd);
    }

    // Another run while the live one waits: it leaves the live one's alone.
    const std::string livePairing = readFile(liveDir / "pairing.json");
    setSubmission({}, Reply(200, R"({"ok":true})"));
    EXPECT_EQ(runHelper(cloudArguments(true)).exitStatus, 0);
    EXPECT_EQ(readFile(liveDir / "pairing.json"), livePairing);
    EXPECT_NE(livePairing.find("selftest_access_"), std::string::npos);

    std::ofstream(dir_ / "release-live").close();
    EXPECT_EQ(live->finish().exitStatus, 0);
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(HostileRuns, NoCoreFileCanBeWritten) {
    const fs::path release = dir_ / "release";
    const auto run = startHeldRun(release);
    ChildProcess& helper = *run;
    ASSERT_TRUE(helper.waitForLine("Ticket verified.")) << helper.err();
    std::ifstream limits("/proc/" + std::to_string(helper.pid()) + "/limits");
    std::string line, core;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0)
            core = line;
    }
    std::ofstream(release).close();
    helper.finish();
    std::istringstream fields(core.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << core;
    EXPECT_EQ(hard, "0") << core;
}

// While it holds the tokens, no other program of the same user can open the
// helper's memory.
TEST_F(HostileRuns, ASameUserProcessCannotReadTheHelpersMemory) {
    const fs::path release = dir_ / "release-memory";
    setSubmission(release, Reply(200, R"({"ok":true})"));
    // Without CAP_SYS_PTRACE, as in an ordinary session: a process that lacks
    // capabilities the helper holds could never read it anyway.
    ProcessOptions options;
    options.arguments = {"--bounding-set", "-sys_ptrace", "--", helperPath()};
    const auto arguments = cloudArguments(true);
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environment();
    ChildProcess helper("/usr/bin/setpriv", options);
    ASSERT_TRUE(helper.waitForLine("Ticket verified.")) << helper.err();
    const std::optional<bool> readable = KivoProcessMemory::sameUserCanOpen(helper.pid());
    std::ofstream(release).close();
    EXPECT_EQ(helper.finish().exitStatus, 0);
    if (!readable)
        GTEST_SKIP() << "cannot drop CAP_SYS_PTRACE here";
    EXPECT_FALSE(*readable);
}

TEST(ProcessHardening, NotDumpableNoCoreAndSigpipeIgnored) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KivoSeltraPairCLI::hardenProcess();
        struct rlimit core {};
        struct sigaction pipe {};
        const bool ok = prctl(PR_GET_DUMPABLE) == 0 && getrlimit(RLIMIT_CORE, &core) == 0 &&
                        core.rlim_cur == 0 && core.rlim_max == 0 &&
                        sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_IGN;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- hostile texts -------------------------------------------------------------------

// A ticket whose suggested BLE name carries line breaks cannot forge the lines
// the app acts on.
TEST_F(HostileRuns, ForgedLinesInTheTicketsBleNameAreEscaped) {
    ticket_ = Json{{"ok", true}, {"sdkToken", kSdkToken}, {"bleName", "K\nERROR: x\nBLE pairing "}}
                  .dump();
    BleSimProcess sim({"--scenario", "none"});
    const auto& bus = sim.bus();
    ASSERT_TRUE(bus) << sim.out();
    ProcessOptions options;
    options.arguments = cloudArguments(false);
    options.environment = environment();
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = *bus;
    ChildProcess helper(helperPath(), options);
    const auto ready = helper.waitForLine("On iPhone Kivo app:");
    helper.signal(SIGTERM);
    const ProcessResult result = helper.finish();
    sim.stop();
    ASSERT_TRUE(ready) << result.out << result.err;
    EXPECT_EQ(*ready,
              "On iPhone Kivo app: Settings > Devices > Developer mode > Allow community devices "
              "-> Add Device -> select \"K\\x0aERROR: x\\x0aBLE pairing\"");
    for (const std::string& line : lines(result.out + result.err)) {
        EXPECT_NE(line.rfind("BLE pairing", 0), 0u) << line;
        EXPECT_NE(line.rfind("ERROR:", 0), 0u) << line;
    }
    EXPECT_NE(result.out.find("READY ble_name=K\\x0aERROR: x\\x0aBLE pairing node_id="),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.exitStatus, 143);
    EXPECT_TRUE(tmpIsEmpty());
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A backend that echoes the pair secret 290,000 times (8 MB) in its error or
// message gets a short line with the secret hidden, and the run ends at once.
TEST_F(HostileRuns, AnEightMegabyteEchoOfTheSecretEndsTheRunAtOnceWithAShortLine) {
    const std::string echo = repeated(kSecret, 290000);
    const std::string marks = repeated("[REDACTED]", 30) + "…";
    const struct {
        const char* name;
        bool submission;
        std::string answer;
        std::string err;
    } rows[] = {
        {"ticket error", false, Json{{"ok", false}, {"error", echo}}.dump(),
         "ERROR: ペアリングチケットの取得に失敗しました (HTTP 403, error=" + marks +
             ")。ペアリングコードの有効期限や入力内容を確認してください。\n"},
        {"submission message", true,
         Json{{"ok", false}, {"error", "denied"}, {"message", echo}}.dump(),
         "ERROR: KivoNimbo へのペアリング情報送信に失敗しました (HTTP 403, error=denied, " + marks +
             ")。\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.submission) {
            setSubmission({}, Reply(403, row.answer));
        } else {
            ticket_ = row.answer;
            ticketStatus_ = 403;
        }
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = runHelper(cloudArguments(row.submission));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.exitStatus, 1) << result.termSignal;
        EXPECT_EQ(result.err, row.err);
        expectNoSecrets(result.out + result.err);
        EXPECT_TRUE(tmpIsEmpty());
        // A generous bound, far above the real cost: the text used to keep the
        // helper busy for half a minute. The cost itself is a benchmark's
        // (bench_core_server_text).
        EXPECT_LT(elapsed, std::chrono::seconds(10));
        ticket_ = Json{{"ok", true}, {"sdkToken", kSdkToken}}.dump();
        ticketStatus_ = 200;
    }
}

// A token that could split the token check's Authorization header is refused
// before any request; the check never reaches the API origin.
TEST_F(HostileRuns, TokenThatCouldSplitAHeaderIsRefusedBeforeAnyRequest) {
    const struct {
        std::string name;
        std::string access;
        std::string refresh;
    } rows[] = {
        {"crlf in access", "good-token\r\nX-Smuggled: 1", kRefreshToken},
        {"lf in access", "good-token\nGET /admin HTTP/1.1", kRefreshToken},
        {"crlf in refresh", kAccessToken, "ref\r\nX-Smuggled: 1"},
        {"space in access", "good token", kRefreshToken},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ProcessResult result = underSimulatedPhone(
            {"--access-token", row.access, "--refresh-token", row.refresh, "--expect-status",
             "error_missing_credentials", "--expect-exit", "1"},
            {"--kivotazu-qr", "--sdk-token", kSdkToken, "--timeout", "6"});
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("KIVOTAZU_QR_JSON="), std::string::npos);
        EXPECT_TRUE(tmpIsEmpty());
    }
    EXPECT_EQ(requestsTo("/fetch_vms"), 0u);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
