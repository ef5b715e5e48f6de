/*
 * Forks and executes a program, reads what it prints from one pipe until the writers have closed
 * it or the time is up, then reaps it for its status. The text and the status come back together
 * in a ProcessResult, which can search the text or split it into lines. buildPath() makes a path
 * for argv[0], which has to be a real path because execv does not search PATH.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Runs a program with extra environment, stdin on /dev/null, and collects its
// standard output and standard error merged, line by line, and its exit status.
struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
    bool contains(const std::string& text) const { return output.find(text) != std::string::npos; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string::size_type start = 0, end;
        while ((end = output.find('\n', start)) != std::string::npos) {
            out.push_back(output.substr(start, end - start));
            start = end + 1;
        }
        if (start < output.size())
            out.push_back(output.substr(start));
        return out;
    }
};

inline ProcessResult runProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env = {},
                                int timeoutSeconds = 120) {
    int fds[2];
    ProcessResult result;
    // Close-on-exec drops the child's original pipe ends at execv, while the copies made by dup2
    // stay open. On failure nothing was started and the status stays -1.
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        for (const auto& [key, value] : env) {
            // An empty value removes the variable from the child's environment, so a variable
            // cannot be set to the empty string this way.
            if (value.empty())
                ::unsetenv(key.c_str());
            else
                ::setenv(key.c_str(), value.c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    int waited = 0;
    for (;;) {
        const int r = ::poll(&p, 1, 1000);
        if (r == 0 && ++waited >= timeoutSeconds) {
            ::kill(pid, SIGKILL);
            result.output += "\n[killed after " + std::to_string(timeoutSeconds) + " s]\n";
            break;
        }
        // A silent second or an interrupted poll leads back to waiting.
        if (r <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // A read of 0 is end of file: no process holds the write end any more.
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by SIGKILL, as after the time limit, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("KIVO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}
