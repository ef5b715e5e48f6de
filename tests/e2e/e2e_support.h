#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/simulators.h"
#include "support/temp_dir.h"

// What the end-to-end tests share: real child processes (the simulators, the
// app driver), a private workspace, the secrets of one run and the places they
// must never show up in.
namespace E2E {

namespace fs = std::filesystem;

// Generous bounds for real child processes (slow under the sanitizers); safety
// nets, never timing checks.
constexpr int kFlowTimeoutMs = 240000;
constexpr int kStartTimeoutMs = 60000;

// Runs the Qt event loop until done() holds or the bound passes; returns done().
bool waitFor(const std::function<bool()>& done, int timeoutMs = kFlowTimeoutMs);

// A private folder for one test, removed afterwards: tmp/ (the helper's
// TMPDIR), home/ (its HOME), sim/ (the simulators' TMPDIR), logs/, runtime/.
class Workspace {
  public:
    Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const fs::path& root() const { return root_.path(); }
    fs::path tmp() const { return root() / "tmp"; }
    fs::path home() const { return root() / "home"; }
    fs::path sim() const { return root() / "sim"; }
    fs::path logs() const { return root() / "logs"; }
    fs::path runtime() const { return root() / "runtime"; }

  private:
    TempDir root_{"kivo-e2e"};
};

// Every entry below dir, as paths relative to it.
std::vector<std::string> entriesUnder(const fs::path& dir);

// A started program (the shared ChildProcess, standard error merged into the
// output) whose waits run the Qt event loop instead of blocking it.
class Child {
  public:
    struct Options {
        std::vector<std::string> argv;
        // Set (a value) or remove (nullopt), on top of this process's environment.
        std::map<std::string, std::optional<std::string>> environment;
        bool inputPipe = false;  // standard input a pipe (else /dev/null)
    };

    explicit Child(const Options& options);  // SIGKILL when destroyed still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return process_.pid(); }
    std::string output() const;
    // Runs the event loop until a whole line beginning with prefix has arrived.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           int timeoutMs = kStartTimeoutMs);
    void closeInput() { process_.closeInput(); }
    void signal(int signo) { process_.signal(signo); }
    // Runs the event loop until the program has exited and its output ended:
    // the exit status, 128 + signal when killed, or -1 after the bound (it is
    // then killed).
    int wait(int timeoutMs = kFlowTimeoutMs);
    // After wait(): whether a signal ended the program (rather than an exit).
    bool endedBySignal() const { return endedBySignal_; }

  private:
    ChildProcess process_;
    bool endedBySignal_ = false;
};

// kivo-cloud-sim (the shared CloudSimProcess) over HTTPS with a generated CA.
class CloudSim {
  public:
    CloudSim(const Workspace& workspace, std::vector<std::string> arguments);
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;
    const std::string& url() const { return url_; }
    const std::string& link() const { return link_; }
    std::string caFile() const { return ca_; }
    // SIGTERM, then the SUMMARY lines it printed (secrets redacted by it).
    std::vector<std::string> stop();

  private:
    std::string ca_;
    CloudSimProcess sim_;
    std::string url_;
    std::string link_;
    bool stopped_ = false;
};

// kivo-ble-sim with a small placeholder command that keeps its private bus up
// for as long as the test needs it. The programs under test reach the bus
// through DBUS_SYSTEM_BUS_ADDRESS = bus().
class BleSim {
  public:
    BleSim(const Workspace& workspace, std::vector<std::string> arguments);
    ~BleSim();
    BleSim(const BleSim&) = delete;
    BleSim& operator=(const BleSim&) = delete;
    const std::string& bus() const { return bus_; }
    std::string output() const { return child_->output(); }
    // Lets the placeholder end; the simulator's exit status (0 when its
    // scenario's expectations held).
    int finish();

  private:
    std::unique_ptr<Child> child_;
    std::string bus_;
};

// The secrets of one run, and where they are found.
class Secrets {
  public:
    void add(const std::string& name, const std::string& value);
    // The names of the secrets that text contains.
    std::vector<std::string> foundIn(const std::string& text) const;
    std::vector<std::string> foundIn(const QString& text) const {
        return foundIn(text.toStdString());
    }

  private:
    std::vector<std::pair<std::string, std::string>> secrets_;
};

std::string randomHex(int bytes);

// Samples the names of every file and folder under a few folders while the
// event loop runs, so short-lived names are seen too.
class NameWatcher {
  public:
    explicit NameWatcher(std::vector<fs::path> roots);
    std::set<std::string> seen() const { return seen_; }

  private:
    void sample();
    std::vector<fs::path> roots_;
    std::set<std::string> seen_;
    QTimer timer_;
};

// Collects every Qt log message (qDebug, qWarning...) of this process while alive.
class MessageLog {
  public:
    MessageLog();
    ~MessageLog();
    std::vector<std::string> messages() const;
};

std::vector<std::string> linesOf(const std::string& text);

// Paths of the programs under test besides the helper (support/paths.h).
std::string teePath();
std::string demoAppPath();

}  // namespace E2E
