/*
 * Looks at another process through its /proc entries: it searches the readable memory for a text,
 * tries whether a peer without the ptrace capability could open that memory, and reads the core
 * size limits. These functions share no state and work from the pid alone. The bounding set drop
 * differs: it changes the calling process itself, so it belongs in a forked child before its exec.
 */
#include "support/process_memory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace KivoProcessMemory {
namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// find() reports position 0 for an empty needle, so without the guard an empty text would count as
// found.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

}  // namespace

std::optional<bool> holds(pid_t pid, const std::string& text) {
    std::string utf16;
    // Each char becomes two bytes, low byte first: "ab" is searched as 61 00 62 00.
    for (const char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    std::ifstream maps(procPath(pid, "maps"));
    const int mem = ::open(procPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (mem >= 0)
            ::close(mem);
        return std::nullopt;
    }
    constexpr std::size_t kStep = 1 << 20;
    std::string chunk;
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.empty() || perms[0] != 'r' || line.find("[vvar") != std::string::npos ||
            line.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        const std::size_t dash = range.find('-');
        const unsigned long long begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
        for (unsigned long long at = begin; at < end && !found; at += kStep) {
            // Overlapping reads, so that nothing hides across a boundary.
            const auto size = static_cast<std::size_t>(
                std::min<unsigned long long>(end - at, kStep + utf16.size()));
            chunk.resize(size);
            const ssize_t n = ::pread(mem, chunk.data(), size, static_cast<off_t>(at));
            // A failed read gives up only this mapping; the search goes on with the next line of
            // maps.
            if (n <= 0)
                break;
            chunk.resize(static_cast<std::size_t>(n));
            found = contains(chunk, text) || contains(chunk, utf16);
        }
    }
    ::close(mem);
    return found;
}

std::optional<bool> sameUserCanOpen(pid_t pid) {
    const std::string path = procPath(pid, "mem");
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            ::_exit(2);
        // CAP_SYS_PTRACE is below 32, so its bit is in the first of the two words. It leaves the
        // permitted set too, or it could be raised again.
        data[0].effective &= ~(1u << CAP_SYS_PTRACE);
        data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
        if (::syscall(SYS_capset, &header, data) != 0)
            ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    // Exit status 2 means the capability could not be dropped, which says nothing about access; 1
    // means the open was refused.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

// The bounding set caps what an exec can grant; what the caller already holds stays until then.
void dropPtraceFromBoundingSet() {
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
}

std::pair<std::string, std::string> coreLimits(pid_t pid) {
    std::ifstream limits(procPath(pid, "limits"));
    const std::string label = "Max core file size";
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(label, 0) == 0) {
            // The label contains blanks itself, so it is cut off before the values are split.
            std::istringstream fields(line.substr(label.size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

}  // namespace KivoProcessMemory
