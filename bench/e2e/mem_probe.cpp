// kivo-bench-mem: runs a command and reports what its memory costs the machine.
//
//   kivo-bench-mem --out FILE [--smaps FILE] -- COMMAND [ARGS...]
//
// Peak RSS counts every resident page, the shared, clean library pages (libc,
// libstdc++, OpenSSL...) included, which every process using those libraries
// shares. What the process itself costs is its proportional set size (PSS: each
// shared page divided by the number of processes mapping it) and its private
// pages. Both come from /proc/<pid>/smaps_rollup, sampled every 2 ms and once
// more when the process is about to exit (a ptrace exit stop, with its memory
// still mapped), so that short runs such as --help are measured too.
//
// Standard input, output and error are the command's; FILE gets
// "rss_kib N", "pss_kib N", "private_kib N", "private_dirty_kib N" (the part of
// the private pages that no other process could ever share), "samples N", one
// per line. The exit status is the command's (128 + signal when it was killed).
// --smaps keeps a copy of /proc/<pid>/smaps at the exit stop, to see which
// mappings the pages are in.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

pid_t child = 0;

void forward(int signal) {
    if (child > 0)
        ::kill(child, signal);
}

struct Figures {
    long rss = 0;  // VmHWM
    long pss = 0;
    long privatePages = 0;
    long privateDirty = 0;
    long samples = 0;
};

// Adds one reading of smaps_rollup and status to the peaks; false when the
// process is gone.
bool sample(pid_t pid, Figures& peaks) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!rollup)
        return false;
    long pss = -1, privateClean = 0, privateDirty = 0;
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value))
            continue;
        if (key == "Pss:")
            pss = value;
        else if (key == "Private_Clean:")
            privateClean = value;
        else if (key == "Private_Dirty:")
            privateDirty = value;
    }
    if (pss < 0)
        return false;  // a zombie has an empty rollup
    peaks.pss = std::max(peaks.pss, pss);
    peaks.privatePages = std::max(peaks.privatePages, privateClean + privateDirty);
    peaks.privateDirty = std::max(peaks.privateDirty, privateDirty);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            peaks.rss = std::max(peaks.rss, std::atol(line.c_str() + 6));
    }
    ++peaks.samples;
    return true;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: kivo-bench-mem --out FILE [--smaps FILE] -- COMMAND [ARGS...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[1], "--out") != 0)
        usage();
    const char* outFile = argv[2];
    const char* smapsFile = nullptr;
    int next = 3;
    if (std::strcmp(argv[next], "--smaps") == 0 && argc > next + 2) {
        smapsFile = argv[next + 1];
        next += 2;
    }
    if (std::strcmp(argv[next], "--") != 0 || argc <= next + 1)
        usage();
    char** command = argv + next + 1;

    // Signals meant for the command (a time-out, Ctrl-C) are passed on to it.
    struct sigaction passOn {};
    passOn.sa_handler = forward;
    ::sigaction(SIGINT, &passOn, nullptr);
    ::sigaction(SIGTERM, &passOn, nullptr);
    ::sigaction(SIGHUP, &passOn, nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("kivo-bench-mem: fork");
        return 1;
    }
    if (pid == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &standard, nullptr);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execvp(command[0], command);
        std::fprintf(stderr, "kivo-bench-mem: cannot run %s: %s\n", command[0],
                     std::strerror(errno));
        std::_Exit(127);
    }
    child = pid;

    Figures peaks;
    int status = 0;
    bool started = false;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno != EINTR) {
            std::perror("kivo-bench-mem: waitpid");
            return 1;
        }
        if (got == pid) {
            if (WIFEXITED(status) || WIFSIGNALED(status))
                break;
            if (WIFSTOPPED(status)) {
                const int stop = WSTOPSIG(status);
                int deliver = 0;
                if (!started && stop == SIGTRAP) {
                    // Stopped right after exec: from now on, stop once before exit.
                    started = true;
                    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                             reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
                } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
                    sample(pid, peaks);
                    if (smapsFile != nullptr) {
                        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
                        std::ofstream(smapsFile) << smaps.rdbuf();
                    }
                } else if (stop != SIGTRAP) {
                    deliver = stop;
                }
                ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
                continue;
            }
        }
        if (started)
            sample(pid, peaks);
        timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }

    std::FILE* out = std::fopen(outFile, "w");
    if (out == nullptr) {
        std::perror("kivo-bench-mem: output file");
        return 1;
    }
    std::fprintf(out,
                 "rss_kib %ld\npss_kib %ld\nprivate_kib %ld\nprivate_dirty_kib %ld\nsamples %ld\n",
                 peaks.rss, peaks.pss, peaks.privatePages, peaks.privateDirty, peaks.samples);
    std::fclose(out);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
