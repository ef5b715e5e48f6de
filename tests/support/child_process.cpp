/*
 * Starts a program with its standard streams on pipes and gathers its output on a background
 * thread while the caller waits for lines, sends signals or collects the result. The reader
 * appends to the buffers under the mutex and notifies the condition variable; waitForLine and
 * finish sleep on that variable and check text or end flags under the same mutex. Once the child
 * is reaped its wait status is kept, and each kill is preceded by a check for it, because the pid
 * may by then belong to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace {

// Lines that do not match are passed over for good. With "a\nready 1\nre" and prefix "ready" it
// returns "ready 1" and leaves scanned at 10, so the unfinished "re" is looked at again once its
// newline arrives.
std::optional<std::string> findLine(const std::string& text, size_t& scanned,
                                    const std::string& prefix) {
    while (true) {
        const size_t end = text.find('\n', scanned);
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = text.substr(scanned, end - scanned);
        scanned = end + 1;
        if (line.rfind(prefix, 0) == 0)
            return line;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
    // Everything is prepared before fork: the test process has threads, so the
    // child may only make plain system calls before exec.
    int outPipe[2], errPipe[2] = {-1, -1}, inPipe[2];
    // Close-on-exec leaves the child only the dup2 copies. If it kept its own write end of the
    // input pipe, it would never see end of input.
    if (pipe2(outPipe, O_CLOEXEC) != 0 ||
        (!options.mergeErrorIntoOutput && pipe2(errPipe, O_CLOEXEC) != 0) ||
        pipe2(inPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argvPointers;
    // These pointers lead into the strings of argv, which must stay unchanged until execve.
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> env = childEnvironmentFor(options);
    std::vector<char*> envPointers;
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    const int errTarget = options.mergeErrorIntoOutput ? outPipe[1] : errPipe[1];

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errTarget, STDERR_FILENO);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            _exit(127);
        }
        // The signal mask survives exec, so one inherited from the forking thread could keep
        // signals from the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argvPointers.data(), envPointers.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent holds a write end, the reader can never see end of file.
    close(outPipe[1]);
    if (errPipe[1] >= 0)
        close(errPipe[1]);
    close(inPipe[0]);
    inFd_ = inPipe[1];
    // Reading starts first, so a child that writes before it reads never stalls.
    errEnded_ = errPipe[0] < 0;
    reader_ = std::thread([this, outFd = outPipe[0], errFd = errPipe[0]] { read(outFd, errFd); });
    // With SIGPIPE ignored, writing to a child that has already gone fails and ends the loop
    // instead of killing the test process.
    if (options.standardInput) {
        ::signal(SIGPIPE, SIG_IGN);
        const std::string& input = *options.standardInput;
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = write(inFd_, input.data() + written, input.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
    }
    if (!options.keepInputOpen)
        closeInput();
}

ChildProcess::~ChildProcess() {
    if (!waitStatus_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    // Stops reading even while a grandchild still holds the pipes.
    stopReading_ = true;
    if (reader_.joinable())
        reader_.join();
    closeInput();
}

void ChildProcess::read(int outFd, int errFd) {
    int fds[2] = {outFd, errFd};
    while (!stopReading_ && (fds[0] >= 0 || fds[1] >= 0)) {
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // The 100 ms limit lets the loop notice stopReading_ even when no output comes.
        const int ready = poll(polled, 2, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a bare hang-up too, since only the read tells remaining
            // data from the end.
            if (fds[i] < 0 || polled[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(mutex_);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
                (i == 0 ? outEnded_ : errEnded_) = true;
            }
            arrived_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    // After a stop or a poll failure the flags are set as well, so no waiter sleeps on for output
    // that cannot come.
    outEnded_ = errEnded_ = true;
    outputEnded_ = true;
    arrived_.notify_all();
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix, bool fromError,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    const std::string& text = fromError ? err_ : out_;
    size_t& scanned = fromError ? errScanned_ : outScanned_;
    const bool& ended = fromError ? errEnded_ : outEnded_;
    while (true) {
        if (auto line = findLine(text, scanned, prefix))
            return line;
        // Checked after the scan, so lines that arrived together with the end are still found. A
        // last line without a newline is not returned.
        if (ended)
            return std::nullopt;
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Text may have arrived just as the wait ran out, so it is scanned once more.
            return findLine(text, scanned, prefix);
        }
    }
}

void ChildProcess::signal(int signo) {
    if (!waitStatus_)
        kill(pid_, signo);
}

void ChildProcess::closeInput() {
    if (inFd_ >= 0) {
        close(inFd_);
        inFd_ = -1;
    }
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

// Without block, a child still running gives 0 and leaves waitStatus_ empty. That 0 is no wait
// status, which is why tryReap returns waitStatus_ instead.
int ChildProcess::reap(bool block) {
    if (waitStatus_)
        return *waitStatus_;
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == pid_)
        waitStatus_ = status;
    return status;
}

std::optional<int> ChildProcess::tryReap() {
    reap(false);
    return waitStatus_;
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds limit) {
    ProcessResult result;
    {
        std::unique_lock lock(mutex_);
        // This waits for the streams to end, not the process: a grandchild holding a pipe can
        // cause a timeout after the child has exited.
        if (!arrived_.wait_until(lock, std::chrono::steady_clock::now() + limit,
                                 [this] { return outputEnded_.load(); })) {
            result.timedOut = true;
            if (!waitStatus_)
                kill(pid_, SIGKILL);
        }
    }
    stopReading_ = true;
    if (reader_.joinable())
        reader_.join();
    const int status = reap(true);
    result.waitStatus = status;
    // The raw status packs both cases: exit code 3 arrives as 768 and gives exitStatus 3, while a
    // SIGKILL gives termSignal 9.
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.termSignal = WTERMSIG(status);
    result.out = out();
    result.err = err();
    return result;
}
