#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace E2E {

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
        fs::permissions(dir, fs::perms::owner_all);
    }
}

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

Child::Child(const Options& options) {
    // Everything is prepared before fork: this process has threads, so the child
    // may only make plain system calls before exec.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        if (equals != std::string::npos) {
            env[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (options.inputPipe && ::pipe2(in, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe2 failed");
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(options.inputPipe ? in[0] : null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null);
    ::close(out[1]);
    if (options.inputPipe) {
        ::close(in[0]);
        input_ = in[1];
    }
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
}

Child::~Child() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    stopReading_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    closeInput();
}

void Child::read(int fd) {
    char buffer[4096];
    while (!stopReading_) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    outputEnded_ = true;
}

std::string Child::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::optional<std::string> Child::waitForLine(const std::string& prefix, int timeoutMs) {
    std::optional<std::string> found;
    waitFor(
        [&] {
            for (const std::string& line : linesOf(output())) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return outputEnded_.load();
        },
        timeoutMs);
    return found;
}

void Child::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

void Child::signal(int signo) {
    if (!status_) {
        ::kill(pid_, signo);
    }
}

bool Child::reap(bool block) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_) {
        return false;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    endedBySignal_ = WIFSIGNALED(status);
    return true;
}

int Child::wait(int timeoutMs) {
    const bool ended = waitFor([&] { return status_ || reap(false); }, timeoutMs);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        reap(true);
        return -1;
    }
    // The output ends once every process holding the pipe is gone.
    waitFor([&] { return outputEnded_.load(); }, 10000);
    return *status_;
}

// --- simulators ---------------------------------------------------------------------

CloudSim::CloudSim(const Workspace& workspace, std::vector<std::string> arguments) {
    ca_ = (workspace.logs() / "ca.pem").string();
    Child::Options options;
    options.argv = {toolPath("kivo-cloud-sim"), "--https", "--ca-out", ca_, "--summary"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment["TMPDIR"] = workspace.sim().string();
    child_ = std::make_unique<Child>(options);
    if (!child_->waitForLine("READY")) {
        throw std::runtime_error("kivo-cloud-sim did not start:\n" + child_->output());
    }
    for (const std::string& line : linesOf(child_->output())) {
        if (line.rfind("URL ", 0) == 0) {
            url_ = line.substr(4);
        } else if (line.rfind("LINK ", 0) == 0) {
            link_ = line.substr(5);
        }
    }
}

CloudSim::~CloudSim() {
    child_->signal(SIGTERM);
    child_->wait(20000);
}

std::vector<std::string> CloudSim::stop() {
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(), 0) << child_->output();
    std::vector<std::string> summary;
    for (const std::string& line : linesOf(child_->output())) {
        if (line.rfind("SUMMARY ", 0) == 0) {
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
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // The placeholder tells the bus address and holds the bus until its input ends.
    options.argv.insert(
        options.argv.end(),
        {"--", "/bin/sh", "-c", "echo \"E2E_BUS=$DBUS_SYSTEM_BUS_ADDRESS\"; exec cat >/dev/null"});
    options.environment["TMPDIR"] = workspace.sim().string();
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = std::nullopt;
    options.inputPipe = true;
    child_ = std::make_unique<Child>(options);
    const auto line = child_->waitForLine("E2E_BUS=");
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
        out << "0123456789abcdef"[device() % 16] << "0123456789abcdef"[device() % 16];
    }
    return out.str();
}

NameWatcher::NameWatcher(std::vector<fs::path> roots) : roots_(std::move(roots)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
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
