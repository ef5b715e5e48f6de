#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/process_runner.h"

// A real child process that runs while the test reads its output line by line,
// signals it and waits for it. A thread collects standard output and error
// (apart, or merged into the output), so the child never stalls on a full pipe
// whatever the test is doing meanwhile.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const ProcessOptions& options);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Blocks until a line of standard output (or, with fromError, standard
    // error) after the last one returned begins with prefix; the whole line, or
    // nullopt at end of file or after limit (a safety net, not a timing check).
    std::optional<std::string> waitForLine(
        const std::string& prefix, bool fromError = false,
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    void signal(int signo);
    // Ends the child's standard input when ProcessOptions::keepInputOpen.
    void closeInput();
    // Reads the rest of both streams and reaps the child.
    ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // What has arrived so far, without waiting.
    std::string out() const;
    std::string err() const;
    // Whether every stream has ended (all holders of the pipes are gone).
    bool outputEnded() const { return outputEnded_; }
    // Reaps the child if it has ended, without waiting; its wait status then.
    std::optional<int> tryReap();

  private:
    void read(int outFd, int errFd);
    int reap(bool block);

    pid_t pid_ = -1;
    int inFd_ = -1;
    std::thread reader_;
    std::atomic<bool> stopReading_ = false;
    std::atomic<bool> outputEnded_ = false;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::string out_;
    std::string err_;
    bool outEnded_ = false;
    bool errEnded_ = false;
    size_t outScanned_ = 0;
    size_t errScanned_ = 0;
    std::optional<int> waitStatus_;
};
