#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/process_runner.h"

// A real child process that runs while the test reads its output line by line,
// signals it and waits for it. Standard output and error are collected apart.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const ProcessOptions& options);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads until a line of standard output (or, with fromError, standard
    // error) begins with prefix; the whole line, or nullopt at end of file or
    // after limit (a safety net, not a timing check).
    std::optional<std::string> waitForLine(
        const std::string& prefix, bool fromError = false,
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    void signal(int signo);
    // Reads the rest of both streams and reaps the child.
    ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    bool pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    size_t outScanned_ = 0;
    size_t errScanned_ = 0;
    bool reaped_ = false;
};
