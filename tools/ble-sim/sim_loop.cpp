/*
 * Provides what the simulator runs on: line output, an event loop that also looks after the
 * command under test, and a message bus of its own. SimLoop dispatches events only while runUntil
 * or pause is running, so bus traffic, signals and the child's exit go unnoticed in between.
 * PrivateBus starts a dbus-daemon in a temporary directory and learns its address through a pipe,
 * and connectBus ties a client connection to the loop. A SimLoop has to exist before spawnChild or
 * connectBus can be used, since both register with its sd_event.
 */
#include "sim_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// Writes straight to the descriptor, so a line appears at once and no buffered copy can be
// duplicated by a fork. Short writes are continued and interrupted ones retried; on any other
// error the rest of the line is dropped.
void simSay(const std::string& line) {
    const std::string text = "ble-sim: " + line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Only prints; the caller still has to return false for the scenario to fail.
void simFail(const std::string& line) {
    simSay("FAIL " + line);
}

namespace {

// The sd_* calls return a negative errno value instead of setting errno, hence the sign change: -2
// becomes the text for ENOENT.
void check(int r, const char* what) {
    if (r < 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// A blocked signal mask survives exec, so without this the started program would never be
// delivered a SIGTERM or SIGINT.
void restoreSignalsForExec() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Makes the kernel send the child a SIGTERM when the simulator dies without running its
    // destructors.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace

SimLoop::SimLoop() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    // sd_event refuses signal and child sources whose signals are not blocked, so this has to come
    // before they are added; SIGCHLD is for spawnChild.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // A write to a closed pipe now fails with EPIPE, which simSay handles, instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    sd_event* event = nullptr;
    check(sd_event_new(&event), "sd_event_new");
    event_.reset(event);
    sd_event_source* source = nullptr;
    check(sd_event_add_signal(event, &source, SIGINT, onSignal, this), "SIGINT");
    sigint_.reset(source);
    check(sd_event_add_signal(event, &source, SIGTERM, onSignal, this), "SIGTERM");
    sigterm_.reset(source);
}

SimLoop::~SimLoop() {
    // SIGKILL cannot be caught or ignored, so the wait that follows does not depend on the child's
    // cooperation.
    if (childRunning()) {
        ::kill(childPid_, SIGKILL);
        ::waitpid(childPid_, nullptr, 0);
    }
}

double SimLoop::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Tests done before the first wait and again after each loop iteration, so a condition that
// already holds succeeds even with a timeout of 0. An error from the loop counts as not done.
bool SimLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    for (;;) {
        if (done())
            return true;
        const double left = deadline - now();
        if (left <= 0)
            return false;
        // The timeout is in microseconds. The extra 1 keeps a remainder below one microsecond from
        // becoming 0, which would poll without waiting; 0.5 seconds gives 500001.
        const int r = sd_event_run(event_.get(), static_cast<std::uint64_t>(left * 1e6) + 1);
        if (r < 0)
            return false;
    }
}

// Unlike a sleep, this keeps dispatching events for the whole time.
void SimLoop::pause(double seconds) {
    runUntil([] { return false; }, seconds);
}

void SimLoop::spawnChild(const std::vector<std::string>& argv, const std::string& busAddress) {
    // The pointers refer to the caller's strings, which stay alive until execvp has taken them;
    // execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        restoreSignalsForExec();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        ::execvp(args[0], args.data());
        // Reached only when execvp failed. The 127 below follows the shell's convention for a
        // command that cannot be run.
        std::fprintf(stderr, "ble-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    childPid_ = pid;
    sd_event_source* source = nullptr;
    // A child that has already exited remains a zombie until it is waited for, so onChild still
    // gets its status.
    check(sd_event_add_child(event_.get(), &source, pid, WEXITED, onChild, this), "child");
    child_.reset(source);
}

void SimLoop::signalChild(int signo) {
    if (childRunning())
        ::kill(childPid_, signo);
}

// Passes the same signal on to the child and notes the interruption. This alone does not end a
// runUntil in progress.
int SimLoop::onSignal(sd_event_source*, const struct signalfd_siginfo* info, void* userdata) {
    auto& self = *static_cast<SimLoop*>(userdata);
    self.interrupted_ = true;
    self.signalChild(static_cast<int>(info->ssi_signo));
    return 0;
}

int SimLoop::onChild(sd_event_source*, const siginfo_t* info, void* userdata) {
    auto& self = *static_cast<SimLoop*>(userdata);
    // Follows the shell's convention: an exit code is kept as it is, and death by SIGTERM, signal
    // 15, becomes 143.
    self.childStatus_ = info->si_code == CLD_EXITED ? info->si_status : 128 + info->si_status;
    return 0;
}

PrivateBus::PrivateBus() {
    // mkdtemp replaces the X characters in place, so each simulator gets its own directory and
    // several can run side by side.
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-ble-sim-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    dir_ = pattern;
    const std::string config = dir_ + "/bus.conf";
    {
        // The inner scope closes the file, so the configuration is on disk before the daemon is
        // started.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << dir_
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    int fds[2];
    if (::pipe(fds) < 0)
        throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        restoreSignalsForExec();
        // The daemon inherits the write end across exec and prints its address there; with
        // descriptor 6 the option reads --print-address=6.
        const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
        const std::string configFile = "--config-file=" + config;
        // Its start-up warnings (fd limits when not root) are noise here.
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDERR_FILENO);
        ::execlp("dbus-daemon", "dbus-daemon", configFile.c_str(), "--nofork", printAddress.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent's copy of the write end must be closed, or a daemon that dies early would never
    // show up as end of file on the reader.
    pid_ = pid;
    ::close(fds[1]);
    UniqueFd reader(fds[0]);
    std::string line;
    pollfd p{reader.get(), POLLIN, 0};
    // The address may arrive in pieces, so reading goes on until a newline. Each poll waits up to
    // 10 seconds; a timeout, an error or end of file leaves the newline missing, which throws
    // below.
    while (line.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 10000) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = line.find('\n');
    if (end == std::string::npos)
        throw std::runtime_error("dbus-daemon did not start");
    address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
    // The test matters because kill with a pid of 0 would signal the simulator's whole process
    // group.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // The error_code form reports a failed removal instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

SdBusPtr connectBus(const std::string& address, sd_event* event) {
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw), "sd_bus_new");
    // Owned from here on, so the connection is released when one of the checks below throws.
    SdBusPtr bus(raw);
    check(sd_bus_set_address(raw, address.c_str()), "bus address");
    // Must be set before the start: it makes sd_bus_start say Hello to the daemon, which assigns
    // the unique name.
    check(sd_bus_set_bus_client(raw, 1), "bus client");
    check(sd_bus_start(raw), "bus connection");
    check(sd_bus_attach_event(raw, event, SD_EVENT_PRIORITY_NORMAL), "attach bus");
    return bus;
}
