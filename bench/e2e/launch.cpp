// kivo-bench-launch: how long a program takes from its exec to a line of its
// output or to its end, read without a shell in between.
//
//   kivo-bench-launch --line PREFIX -- COMMAND [ARGS...]   until a line that
//        begins with PREFIX (on standard output or error), then SIGTERM to it
//   kivo-bench-launch --exit -- COMMAND [ARGS...]          until it has ended
//
// Prints "launch_ms <milliseconds>"; exits 1 when the line never came (or
// the command failed), 2 on a usage error. Its output goes nowhere else.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string prefix;
    bool untilExit = false;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        if (std::strcmp(argv[at], "--line") == 0 && at + 1 < argc) {
            prefix = argv[++at];
        } else if (std::strcmp(argv[at], "--exit") == 0) {
            untilExit = true;
        } else {
            std::fprintf(stderr, "kivo-bench-launch: unknown option %s\n", argv[at]);
            return 2;
        }
    }
    if (at + 1 >= argc || (prefix.empty() == !untilExit)) {
        std::fprintf(stderr, "usage: kivo-bench-launch (--line PREFIX | --exit) -- COMMAND...\n");
        return 2;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execvp(argv[at + 1], argv + at + 1);
        _exit(127);
    }
    ::close(out[1]);
    std::string pending;
    bool seen = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (untilExit)
            continue;
        std::size_t lineStart = 0;
        for (std::size_t end; (end = pending.find('\n', lineStart)) != std::string::npos;
             lineStart = end + 1) {
            if (pending.compare(lineStart, prefix.size(), prefix) == 0) {
                seen = true;
                break;
            }
        }
        if (seen)
            break;
        pending.erase(0, lineStart);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!untilExit)
        ::kill(child, SIGTERM);
    // Whatever it still writes goes nowhere; its end is waited for.
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool ok = untilExit ? (WIFEXITED(status) && WEXITSTATUS(status) == 0) : seen;
    if (!ok) {
        std::fprintf(stderr, "kivo-bench-launch: %s\n",
                     untilExit ? "the command failed" : "the line never came");
        return 1;
    }
    std::printf("launch_ms %.2f\n", took.count());
    return 0;
}
