#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

// What another process of the machine can learn of a running process's memory.
namespace KivoProcessMemory {

// Whether any readable memory of pid holds text, as bytes or, for ASCII text,
// as the UTF-16 of a QString. Reading another process's memory needs
// CAP_SYS_PTRACE once it is not dumpable (root, in the tests); nullopt when it
// cannot be read at all.
std::optional<bool> holds(pid_t pid, const std::string& text);

// Whether a process of the same user without CAP_SYS_PTRACE, as any other
// program of the user's session, can open /proc/PID/mem. Needs the capability
// to drop (root); nullopt when it could not be dropped.
std::optional<bool> sameUserCanOpen(pid_t pid);

// The soft and hard "Max core file size" of /proc/PID/limits ("0", "0").
std::pair<std::string, std::string> coreLimits(pid_t pid);

}  // namespace KivoProcessMemory
