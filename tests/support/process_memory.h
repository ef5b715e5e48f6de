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
// to drop (root); nullopt when it could not be dropped. For root, pid must run
// without CAP_SYS_PTRACE too (dropPtraceFromBoundingSet before its exec): the
// kernel never lets a process read one that holds capabilities it lacks.
std::optional<bool> sameUserCanOpen(pid_t pid);

// For a child between fork and exec: the program it runs gets no
// CAP_SYS_PTRACE, as a program of an ordinary session has none.
void dropPtraceFromBoundingSet();

// The soft and hard "Max core file size" of /proc/PID/limits ("0", "0").
std::pair<std::string, std::string> coreLimits(pid_t pid);

}  // namespace KivoProcessMemory
