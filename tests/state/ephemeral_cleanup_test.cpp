/*
 * Tests the short-lived state directory of a run: how it is created, locked, wiped and removed,
 * and what happens when a signal ends the run. The directory is recorded per process, so creation
 * and cleanup are static calls and the fixture cleans up after each test. Wiping is observed
 * through descriptors opened beforehand, which still read a file's content after its name is gone.
 * Handlers are installed once per process, so those tests run in death-test children or in a real
 * child program driven over its output and signals.
 */
#include "state/ephemeral_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "state/state_store.h"
#include "state_test_support.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/virtual_main_queue.h"

namespace {

const std::string kMac = "02:a1:b2:c3:d4:e5";

// Long enough for the size check in the zero-fill test to mean something; node_id ends in the last
// three bytes of kMac.
Json sampleRecord() {
    return {{"access_token", "acc_0123456789abcdef0123456789"},
            {"refresh_token", "ref_0123456789abcdef0123456789"},
            {"node_id", "brick-c3d4e5"}};
}

// Points the temporary directory at the test's own, so parallel tests never meet.
class EphemeralTest : public TempDirTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because the next line needs root.
        TempDirTest::SetUp();
        tmpDir.set("TMPDIR", root.string());
    }
    void TearDown() override {
        // The recorded directory belongs to the process, not to the fixture, so it has to be
        // cleared here or the next test in this process would start with it. It runs before the
        // base tear-down, while root can still be expected to exist.
        KivoEphemeralCleanup::cleanup();
        TempDirTest::TearDown();
    }

    ScopedEnv tmpDir;
    VirtualMainQueue queue;
};

// Everything a descriptor still sees of a file, from offset 0.
std::string readThrough(int fd) {
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread leaves the descriptor's own position alone, so the same descriptor can be read through
    // before and after a wipe. The loop ends at end of file (0) or on an error (-1).
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return content;
}

TEST_F(EphemeralTest, CreatesAPrivateUniquelyNamedDirectoryInTheTemporaryDirectory) {
    // Under this umask a plain mkdir would give mode 0000, so the 0700 expected below cannot
    // depend on the caller's umask.
    mode_t previous = umask(0777);  // the directory is 0700 whatever the umask
    fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    umask(previous);

    EXPECT_EQ(dir.parent_path(), root);
    // The name ends in an upper-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(
        dir.filename().string(),
        std::regex("kivonimbo-pair-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                   "[0-9A-F]{12}")))
        << dir;
    EXPECT_EQ(modeOf(dir), 0700u);

    KivoEphemeralCleanup::cleanup();
    fs::path other = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    EXPECT_NE(other, dir);
}

TEST_F(EphemeralTest, CleanupZeroFillsTheStateFilesThenRemovesTheDirectory) {
    fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    KivoStateStore::saveState(dir, kMac, sampleRecord());
    // Named like the temporary file of an interrupted save, which cleanup must also remove or the
    // directory would not be empty.
    fs::path leftover = dir / ".pairing.json.00112233445566ff.tmp";
    writeFile(leftover, "interrupted write");

    // The size is noted before cleanup, since afterwards the path no longer exists to be asked.
    struct Held {
        fs::path path;
        int fd;
        std::size_t size;
    };
    std::vector<Held> held;
    for (const fs::path& path :
         {KivoStateStore::pairingFileURL(dir), KivoStateStore::identityFileURL(dir), leftover}) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        held.push_back({path, fd, fs::file_size(path)});
    }

    KivoEphemeralCleanup::cleanup();
    EXPECT_FALSE(fs::exists(dir));
    // Only the first two entries, the pairing and identity files, are zeroed here. The third is
    // the leftover, checked separately below.
    for (std::size_t i = 0; i < 2; ++i) {
        std::string seen = readThrough(held[i].fd);
        EXPECT_EQ(seen, std::string(held[i].size, '\0')) << held[i].path;
        // Guards against an empty match: a file of size 0 would equal a string of no zero bytes
        // without any wipe.
        EXPECT_GT(held[i].size, 10u);
    }
    EXPECT_EQ(readThrough(held[2].fd), "interrupted write");  // removed, not zeroed
    for (const Held& h : held) close(h.fd);
}

TEST_F(EphemeralTest, CleanupNeverWritesThroughASymlinkOrWaitsOnAFifo) {
    fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    fs::path victim = root / "victim";
    writeFile(victim, "outside the directory");
    // Overwriting by path would follow this link and zero the victim outside the directory. The
    // FIFO below covers the other trap: opening one for writing blocks while it has no reader.
    fs::create_symlink(victim, KivoStateStore::pairingFileURL(dir));
    ASSERT_EQ(mkfifo(KivoStateStore::identityFileURL(dir).c_str(), 0600), 0);

    KivoEphemeralCleanup::cleanup();
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(readFile(victim), "outside the directory");
}

TEST_F(EphemeralTest, CleanupActsOnlyOnceAndOnlyOnARecordedDirectory) {
    // Shares the name prefix but was never recorded, so cleanup() has no reason to touch it.
    fs::path unrelated = root / "kivonimbo-pair-unrelated";
    fs::create_directory(unrelated);
    KivoEphemeralCleanup::cleanup();  // nothing recorded yet
    EXPECT_TRUE(fs::exists(unrelated));

    fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    KivoEphemeralCleanup::cleanup();
    EXPECT_FALSE(fs::exists(dir));
    // Puts a directory back at the very path just cleaned. The second cleanup() must find nothing
    // recorded, or it would wipe files that now belong to someone else.
    fs::create_directory(dir);
    writeFile(dir / "pairing.json", "after");
    KivoEphemeralCleanup::cleanup();
    EXPECT_EQ(readFile(dir / "pairing.json"), "after");
    EXPECT_TRUE(fs::exists(unrelated));
}

std::string runName(char last) {
    // Eleven zeros and the given digit fill the last group of twelve, so runName('1') is a
    // well-formed run name that differs from the others only in its final character.
    return std::string("kivonimbo-pair-0A1B2C3D-4E5F-4A6B-8C7D-00000000000") + last;
}

// A directory in the temporary directory, with files.
fs::path makeDirectory(const fs::path& path, const std::vector<std::string>& files) {
    fs::create_directory(path);
    // The mode given by create_directory depends on the umask; this sets it to that of a real
    // run's directory.
    chmod(path.c_str(), 0700);
    for (const std::string& file : files) writeFile(path / file, "credentials of " + file);
    return path;
}

// What a killed run left: a directory named as a run names it that no live
// process holds locked. Everything else named alike stays.
TEST_F(EphemeralTest, ACreationWipesWhatKilledRunsLeftAndNothingElse) {
    // The one directory here that meets every condition for a wipe: right name, a real directory,
    // the same user and no lock. Each of the others breaks exactly one of them.
    const fs::path abandoned =
        makeDirectory(root / runName('1'),
                      {"pairing.json", "identity.json", ".pairing.json.0011223344556677.tmp"});
    // Descriptor and original size of each abandoned file, taken while the names still exist.
    std::vector<std::pair<int, std::size_t>> held;
    for (const char* file :
         {"pairing.json", "identity.json", ".pairing.json.0011223344556677.tmp"}) {
        const int fd = open((abandoned / file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.emplace_back(fd, fs::file_size(abandoned / file));
    }
    // A live run: this test holds its lock as the run's process would.
    const fs::path live = makeDirectory(root / runName('2'), {"pairing.json"});
    // flock belongs to the open file description, not to the process. This lock therefore
    // conflicts with the one the sweep tries through its own open, even though both happen in one
    // process.
    const int liveLock = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(liveLock, LOCK_EX | LOCK_NB), 0);
    const fs::path target = makeDirectory(root / "target", {"pairing.json"});
    // Follows the naming but is a link. Treating it as a directory would wipe target, which lies
    // behind it.
    fs::create_directory_symlink(target, root / runName('3'));
    writeFile(root / runName('4'), "a file, not a run's directory");
    const fs::path lookalike = makeDirectory(root / "kivonimbo-pair-notes", {"pairing.json"});
    std::string lower = runName('5');
    // Only the hex letters change, as the prefix is already in lower case. Run names are upper
    // case, so this one must not match.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const fs::path lowerCase = makeDirectory(root / lower, {"pairing.json"});
    std::vector<fs::path> kept = {live / "pairing.json", target / "pairing.json",
                                  lookalike / "pairing.json", lowerCase / "pairing.json"};
    // Giving a directory to another user needs root, so this case is left out in an ordinary run.
    if (geteuid() == 0) {
        const fs::path foreign = makeDirectory(root / runName('6'), {"pairing.json"});
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign / "pairing.json");
    }

    const fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    EXPECT_FALSE(fs::exists(abandoned));
    // Here all three files are zeroed, including the temporary one, whereas cleanup() of the run's
    // own directory only removes such a leftover.
    for (const auto& [fd, size] : held) {
        EXPECT_EQ(readThrough(fd), std::string(size, '\0'));
        close(fd);
    }
    for (const fs::path& file : kept) {
        EXPECT_EQ(readFile(file), "credentials of pairing.json") << file;
    }
    EXPECT_TRUE(fs::is_symlink(root / runName('3')));
    EXPECT_EQ(readFile(root / runName('4')), "a file, not a run's directory");
    EXPECT_TRUE(fs::is_directory(dir));
    close(liveLock);
}

// The lock lives with the run; a program the run starts holds no descriptor
// of the directory, so it cannot keep the lock after the run has gone.
TEST_F(EphemeralTest, TheRunHoldsALockOnItsDirectoryThatNoProgramItStartsInherits) {
    const fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    // A separate open gives a separate file description, so trying to lock it shows whether the
    // run holds the lock, although both are in this process.
    const int other = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);

    // The fork copies every descriptor, the locked one included; only the exec closes those marked
    // close-on-exec. The check on the child's descriptors must therefore wait until the exec has
    // happened.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    const fs::path proc = "/proc/" + std::to_string(child);
    std::error_code ignored;
    // Polls until the child's executable is sleep, for at most 500 waits of 10 ms, about five
    // seconds. Checking sooner could find the descriptor still open between fork and exec.
    for (int i = 0; i < 500 && fs::read_symlink(proc / "exe", ignored).filename() != "sleep"; ++i)
        usleep(10000);
    ASSERT_EQ(fs::read_symlink(proc / "exe", ignored).filename(), "sleep");
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        EXPECT_NE(fs::read_symlink(entry.path(), ignored), dir) << entry.path();
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    KivoEphemeralCleanup::cleanup();
    // other was opened before the directory was removed and still refers to it, so the lock can be
    // tried again. It succeeds now because cleanup() let go of the run's own.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(EphemeralTest, ATemporaryDirectoryOthersCanChangeIsRefused) {
    const fs::path shared = root / "shared";
    fs::create_directory(shared);
    tmpDir.set("TMPDIR", shared.string());
    // The first row is writable by everyone, the second only by its group. A group row needs root
    // to change the group and is skipped otherwise.
    const struct {
        mode_t mode;
        std::optional<gid_t> group;  // a group with others in it ("nogroup")
    } rows[] = {{0777, std::nullopt}, {0770, 65534}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        if (row.group && (geteuid() != 0 || chown(shared.c_str(), 0, *row.group) != 0))
            continue;
        chmod(shared.c_str(), row.mode);
        EXPECT_THROW(KivoEphemeralCleanup::createEphemeralStateDir(queue), KivoStateStoreError);
        // A refusal must come before anything is made, so no half-created directory is left
        // behind.
        EXPECT_TRUE(fs::is_empty(shared));
    }
    // Sticky, as /tmp: only the owner can move the run's directory.
    chmod(shared.c_str(), 01777);
    EXPECT_EQ(KivoEphemeralCleanup::createEphemeralStateDir(queue).parent_path(), shared);
}

// These need a process of their own: the handlers are installed once per process.
class EphemeralSignalTest : public EphemeralTest {
  protected:
    void SetUp() override {
        // In this style the death test's child starts the test program afresh rather than going on
        // from a fork, so handlers installed by earlier tests in the parent are not there. It is
        // set before the base set-up so that it holds for the whole test.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EphemeralTest::SetUp();
    }
};

TEST_F(EphemeralSignalTest, HandlersAreInstalledOnceWithTheFirstDirectory) {
    // The child can report only through its exit code, so the checks are folded into ok. The
    // second creation succeeds but must leave its queue without handlers, because the first
    // already took them.
    EXPECT_EXIT(
        {
            VirtualMainQueue first;
            VirtualMainQueue second;
            KivoEphemeralCleanup::createEphemeralStateDir(first);
            KivoEphemeralCleanup::createEphemeralStateDir(second);
            bool ok = true;
            for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                ok = ok && first.hasSignalHandler(signo) && !second.hasSignalHandler(signo);
            }
            KivoEphemeralCleanup::exitCleanly(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EphemeralSignalTest, CreationFailureIsThrownAndInstallsNothing) {
    writeFile(root / "plain", "x");
    // A file where a directory should be, or below one; /proc refuses new
    // directories even to root.
    for (const fs::path& tmp : {root / "plain", root / "plain/missing", fs::path("/proc")}) {
        SCOPED_TRACE(tmp);
        // Exits with 0 only if the error was thrown and the queue has neither handler. The
        // environment is changed inside the child, so the parent's TMPDIR stays as it was.
        EXPECT_EXIT(
            {
                setenv("TMPDIR", tmp.c_str(), 1);
                bool threw = false;
                try {
                    KivoEphemeralCleanup::createEphemeralStateDir(queue);
                } catch (const KivoStateStoreError&) {
                    threw = true;
                }
                bool none = !queue.hasSignalHandler(SIGINT) && !queue.hasSignalHandler(SIGTERM);
                _exit(threw && none ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(EphemeralTest, TemporaryDirectoryIsTMPDIROrTmpAndCreatedWhenMissing) {
    const struct {
        std::optional<std::string> tmpdir;
        fs::path parent;
    } rows[] = {
        {(root / "missing/deeper").string(), root / "missing/deeper"},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tmpdir.value_or("(unset)"));
        // An absent value means the variable is removed, not set to something blank, so the
        // fallback to /tmp is tested for a truly unset TMPDIR.
        if (row.tmpdir) {
            setenv("TMPDIR", row.tmpdir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        const fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
        EXPECT_EQ(dir.parent_path(), row.parent);
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_EQ(modeOf(dir), 0700u);
        // Cleaning up in every round matters because some rows create their directory in the real
        // /tmp, outside the test's root.
        KivoEphemeralCleanup::cleanup();
        EXPECT_FALSE(fs::exists(dir));
    }
    // Missing parents are made private too.
    EXPECT_EQ(modeOf(root / "missing"), 0700u);
}

TEST_F(EphemeralSignalTest, SignalsWipeAndExitWith128PlusTheSignal) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // Delivery only queues the handler and runUntilIdle() runs it. The handler is expected to
        // end the process, so the final _exit(1) is reached only if it returns. SIGINT, number 2,
        // gives 130.
        EXPECT_EXIT(
            {
                fs::path dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
                KivoStateStore::saveState(dir, kMac, sampleRecord());
                queue.deliverSignal(signo);
                queue.runUntilIdle();
                _exit(1);
            },
            ::testing::ExitedWithCode(128 + signo), "");
    }
}

// A real child on the real sd-event queue, signalled from here.
class SignalChild {
  public:
    // A null mode passes no argument, which makes the child create a directory; "--no-dir" makes
    // it go without.
    explicit SignalChild(const fs::path& tmpDir, const char* mode = nullptr)
        : child_(KIVO_STATE_SIGNAL_CHILD, optionsFor(tmpDir, mode)) {}

    // The next line of output; empty at end of output or after a generous safety limit.
    std::string readLine() {
        // Silence and end of output both become an empty string, so a child that died early fails
        // the comparison with "ready" instead of stalling the test.
        return child_.waitForLine("", false, std::chrono::seconds(30)).value_or("");
    }
    void signal(int signo) { child_.signal(signo); }
    // The wait status; a child still running after a generous safety limit is
    // killed, which shows up as a death by SIGKILL.
    int wait() { return child_.finish(std::chrono::seconds(30)).waitStatus; }

  private:
    // Static because it runs in the constructor's initialiser list, before child_ exists.
    static ProcessOptions optionsFor(const fs::path& tmpDir, const char* mode) {
        ProcessOptions options;
        if (mode)
            options.arguments.push_back(mode);
        options.environment["TMPDIR"] = tmpDir.string();
        return options;
    }
    ChildProcess child_;
};

// SIGHUP comes when the terminal closes, SIGQUIT from Ctrl-\; both end the run
// like Ctrl-C.
TEST_F(EphemeralTest, RealProcessWipesItsDirectoryOnEveryEndingSignal) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signo);
        // A fresh child for each signal, as every one of them ends the process.
        SignalChild child(root);
        // The child prints its directory first and "ready" second. Signalling only after the
        // second line avoids hitting it before it is set up.
        fs::path dir = child.readLine();
        ASSERT_EQ(child.readLine(), "ready");
        ASSERT_EQ(dir.parent_path(), root);
        EXPECT_TRUE(fs::exists(KivoStateStore::pairingFileURL(dir)));

        child.signal(signo);
        int status = child.wait();
        // The child must exit by itself after cleaning up. Dying from the signal would mean that
        // the handler never ran, and WEXITSTATUS would have no meaning.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST_F(EphemeralTest, RealProcessZeroFillsTheStateFilesBeforeRemovingThem) {
    SignalChild child(root);
    fs::path dir = child.readLine();
    ASSERT_EQ(child.readLine(), "ready");
    // Opened while the child is still alive and waiting: once it has been signalled the names are
    // gone and only these descriptors reach the content.
    int pairing = open(KivoStateStore::pairingFileURL(dir).c_str(), O_RDONLY | O_CLOEXEC);
    int identity = open(KivoStateStore::identityFileURL(dir).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pairing, 0);
    ASSERT_GE(identity, 0);
    std::string pairingBefore = readThrough(pairing);
    std::size_t identitySize = readThrough(identity).size();
    // Proves that the file held a token before the signal, so the zeros found later are the result
    // of a wipe.
    ASSERT_NE(pairingBefore.find("child_access_token_"), std::string::npos);

    child.signal(SIGTERM);
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    // 128 + 15, the number of SIGTERM.
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(readThrough(pairing), std::string(pairingBefore.size(), '\0'));
    EXPECT_EQ(readThrough(identity), std::string(identitySize, '\0'));
    close(pairing);
    close(identity);
}

// Handlers come only with the first directory. A process that never creates one must still die
// from the signal itself, so the status is checked with WIFSIGNALED and not as an exit code of 128
// plus the signal.
TEST_F(EphemeralTest, RealProcessWithoutADirectoryKeepsTheDefaultSignalAction) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        SignalChild child(root, "--no-dir");
        ASSERT_EQ(child.readLine(), "ready");
        child.signal(signo);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signo);
    }
}

}  // namespace
