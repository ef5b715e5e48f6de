/*
 * Runs real child processes for the tests while the Qt event loop keeps turning, so models,
 * windows and timers in the test process stay live. waitFor is the base: Child polls through it
 * for output lines and for the exit, and BleSim is built on Child, while CloudSim drives its own
 * process wrapper. Both simulators need a Workspace first, because their temporary files and the
 * CA file go into its folders. The Qt message collector keeps its state at file level, since a
 * message handler is a plain function.
 */
#include "e2e_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

namespace E2E {

// done() is asked before the deadline is checked, so a condition that already holds succeeds even
// with a bound of 0. It is called repeatedly and should be cheap to repeat.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// --- workspace ----------------------------------------------------------------

Workspace::Workspace() {
    for (const auto& dir : {tmp(), home(), sim(), logs(), runtime()}) {
        fs::create_directory(dir);
        // Set explicitly because the mode at creation depends on the umask. runtime() serves as
        // XDG_RUNTIME_DIR, which has to be accessible to its owner alone.
        fs::permissions(dir, fs::perms::owner_all);
    }
}

// Uses the error_code overloads because the folders are scanned while other processes create and
// delete in them. A missing folder gives an empty list, and a failed step ends the scan with the
// names found so far.
std::vector<std::string> entriesUnder(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        names.push_back(fs::relative(it->path(), dir, error).string());
    }
    return names;
}

// --- child processes ----------------------------------------------------------------

namespace {

ProcessOptions processOptionsFor(const Child::Options& options) {
    ProcessOptions process;
    // argv[0] is the program itself and is passed separately, so argv must hold at least one
    // entry.
    process.arguments.assign(options.argv.begin() + 1, options.argv.end());
    process.environment = options.environment;
    process.keepInputOpen = options.inputPipe;
    process.mergeErrorIntoOutput = true;
    return process;
}

}  // namespace

Child::Child(const Options& options) : process_(options.argv.at(0), processOptionsFor(options)) {}

std::string Child::output() const {
    return process_.out();
}

std::optional<std::string> Child::waitForLine(const std::string& prefix, int timeoutMs) {
    std::optional<std::string> found;
    waitFor(
        [&] {
            // Splits the whole output again on each poll, so a line that arrived before the call
            // is found too, and the first match wins.
            for (const std::string& line : linesOf(output())) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            // Once the output has ended no line can come, so the wait stops early and the result
            // stays empty.
            return process_.outputEnded();
        },
        timeoutMs);
    return found;
}

int Child::wait(int timeoutMs) {
    const bool ended = waitFor([&] { return process_.tryReap().has_value(); }, timeoutMs);
    if (!ended) {
        process_.signal(SIGKILL);
        process_.finish(std::chrono::seconds(10));
        // The child has been killed and reaped by now; -1 cannot be confused with a real status,
        // which is never negative.
        return -1;
    }
    // The output ends once every process holding the pipe is gone.
    waitFor([&] { return process_.outputEnded(); }, 10000);
    // Relies on tryReap() still giving the status after the call that first obtained it.
    const int status = *process_.tryReap();
    endedBySignal_ = WIFSIGNALED(status);
    // Exit 0 gives 0 and a kill by SIGKILL (9) gives 137. A program that itself exits with 143
    // looks like one killed by SIGTERM (15), which is why endedBySignal_ is kept as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --- simulators ---------------------------------------------------------------------

namespace {

ProcessOptions inSimulatorTemp(const Workspace& workspace) {
    ProcessOptions options;
    // Keeps the simulators' temporary files out of tmp(), which tests expect to be empty once the
    // helper has ended.
    options.environment["TMPDIR"] = workspace.sim().string();
    return options;
}

std::vector<std::string> cloudArguments(const std::string& ca, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--https", "--ca-out", ca, "--summary"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

}  // namespace

// The initializers depend on the member order in the class: ca_ goes into the arguments of sim_,
// and url_ and link_ are read from the running sim_.
CloudSim::CloudSim(const Workspace& workspace, std::vector<std::string> arguments)
    : ca_((workspace.logs() / "ca.pem").string()),
      sim_(cloudArguments(ca_, std::move(arguments)), inSimulatorTemp(workspace)),
      url_(sim_.field("URL")),
      link_(sim_.field("LINK")) {}

CloudSim::~CloudSim() {
    if (!stopped_) {
        // An exception leaving a destructor would end the whole test program, so it is swallowed
        // here.
        try {
            sim_.stop(SIGTERM, std::chrono::seconds(20));
        } catch (const std::exception&) {
            // Killed with the child process.
        }
    }
}

std::vector<std::string> CloudSim::stop() {
    // Set before stopping, so that the destructor does not try again if stop() throws.
    stopped_ = true;
    const CloudSimProcess::Ending ending =
        sim_.stop(SIGTERM, std::chrono::seconds(kFlowTimeoutMs / 1000));
    EXPECT_EQ(ending.exitStatus, 0) << ending.output << sim_.err();
    std::vector<std::string> summary;
    for (const std::string& line : linesOf(ending.output)) {
        if (line.rfind("SUMMARY ", 0) == 0) {
            // Drops the 8 characters of "SUMMARY ", so "SUMMARY GET /x" becomes "GET /x".
            summary.push_back(line.substr(8));
        }
    }
    return summary;
}

BleSim::BleSim(const Workspace& workspace, std::vector<std::string> arguments) {
    Child::Options options;
    options.argv = {toolPath("kivo-ble-sim"),
                    "--ready-timeout",
                    "180",
                    "--child-timeout",
                    "600",
                    "--message-timeout",
                    "60"};
    // The caller's options must come before the "--" added next, since what follows it is the
    // command to run.
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // The placeholder tells the bus address and holds the bus until its input ends.
    options.argv.insert(
        options.argv.end(),
        {"--", "/bin/sh", "-c", "echo \"E2E_BUS=$DBUS_SYSTEM_BUS_ADDRESS\"; exec cat >/dev/null"});
    options.environment["TMPDIR"] = workspace.sim().string();
    // Removes an inherited bus address, so the placeholder can only report one that the simulator
    // gave it.
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
    // The placeholder's cat runs until its input ends; with /dev/null it would finish at once and
    // take the bus down.
    options.inputPipe = true;
    child_ = std::make_unique<Child>(options);
    const auto line = child_->waitForLine("E2E_BUS=");
    // "E2E_BUS=" is 8 characters long, so a line of just that length means the address was empty.
    // Throwing here skips ~BleSim, but child_ is still destroyed, which kills the process.
    if (!line || line->size() <= 8) {
        throw std::runtime_error("kivo-ble-sim gave no bus:\n" + child_->output());
    }
    bus_ = line->substr(8);
}

// A test that ends early still lets the simulator stop its dbus-daemon.
BleSim::~BleSim() {
    child_->closeInput();
    child_->signal(SIGTERM);
    child_->wait(20000);
}

int BleSim::finish() {
    // Only the input is closed and no signal is sent, so the status is the simulator's own verdict
    // on its scenario.
    child_->closeInput();
    return child_->wait();
}

// --- secrets ------------------------------------------------------------------------

void Secrets::add(const std::string& name, const std::string& value) {
    secrets_.emplace_back(name, value);
}

std::vector<std::string> Secrets::foundIn(const std::string& text) const {
    std::vector<std::string> names;
    for (const auto& [name, value] : secrets_) {
        // An empty value would be found in any text, so it is skipped. Names are returned instead
        // of values, which keeps secrets out of failure messages.
        if (!value.empty() && text.find(value) != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

std::string randomHex(int bytes) {
    std::random_device device;
    std::ostringstream out;
    for (int i = 0; i < bytes; ++i) {
        // Two digits for each byte, so randomHex(20) is 40 characters long.
        out << "0123456789abcdef"[device() % 16] << "0123456789abcdef"[device() % 16];
    }
    return out.str();
}

NameWatcher::NameWatcher(std::vector<fs::path> roots) : roots_(std::move(roots)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
    // Sampling happens every 5 ms, but only while the event loop runs, as it does inside waitFor.
    // The direct call below catches names that exist already.
    timer_.start(5);
    sample();
}

void NameWatcher::sample() {
    for (const fs::path& root : roots_) {
        for (const std::string& name : entriesUnder(root)) seen_.insert(name);
    }
}

// --- Qt messages --------------------------------------------------------------------

namespace {

std::mutex messagesMutex;
std::vector<std::string> collectedMessages;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // Messages can come from any thread. The lock ends with this block, so a slow previous
        // handler does not hold up other threads.
        std::lock_guard lock(messagesMutex);
        collectedMessages.push_back(message.toStdString());
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

MessageLog::MessageLog() {
    std::lock_guard lock(messagesMutex);
    collectedMessages.clear();
    // Installed under the lock: collect() takes it first, so it cannot read previousHandler before
    // it is assigned. Only one MessageLog may live at a time, since a second would clear the first
    // one's messages and make collect() its own previous handler.
    previousHandler = qInstallMessageHandler(collect);
}

MessageLog::~MessageLog() {
    qInstallMessageHandler(previousHandler);
}

std::vector<std::string> MessageLog::messages() const {
    std::lock_guard lock(messagesMutex);
    return collectedMessages;
}

// --- small things -------------------------------------------------------------------

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    std::string::size_type end;
    // "a\nb" gives only "a", and an empty line gives an empty string. Callers polling a growing
    // output thus never match half a line.
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;  // a last line without its line feed is not complete yet
}

std::string teePath() {
    return KIVO_E2E_TEE;
}

std::string demoAppPath() {
    return toolPath("kivo-demo-app");
}

}  // namespace E2E
