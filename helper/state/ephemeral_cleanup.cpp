#include "state/ephemeral_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto_helpers.h"
#include "state/posix_files.h"
#include "state/state_store.h"

namespace fs = std::filesystem;
using KivoPosixFiles::UniqueFd;

namespace KivoEphemeralCleanup {
namespace {

const std::string kPrefix = "kivonimbo-pair-";

// The recorded directory: its path, the directory that holds it and the
// descriptor whose lock tells other runs that this one still lives.
struct Recorded {
    fs::path path;
    std::string name;
    UniqueFd parent;
    UniqueFd dir;
};

std::mutex gMutex;
std::optional<Recorded> gRecorded;
bool gSignalHandlersInstalled = false;

// A random (version 4) UUID in its 36-character upper-case text form.
std::string randomUUID() {
    Bytes b = KivoCryptoHelpers::randomBytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[b[i] >> 4];
        text += digits[b[i] & 0x0f];
    }
    return text;
}

// "kivonimbo-pair-" and a UUID as randomUUID writes it: only names this code
// makes, so a directory of the user's that merely begins alike is left alone.
bool isRunDirectoryName(const std::string& name) {
    if (name.size() != kPrefix.size() + 36 || name.compare(0, kPrefix.size(), kPrefix) != 0)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[kPrefix.size() + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The lock a run holds on its directory for as long as it lives. Released by
// the kernel with the process, however it ends; O_CLOEXEC on the descriptor
// keeps any program the run starts from holding it on.
bool lock(int dir) {
    return ::flock(dir, LOCK_EX | LOCK_NB) == 0;
}

// TMPDIR when set and not empty, else /tmp; made absolute, so that the recorded
// directory does not depend on the working directory. Whether it exists is left
// to the creation, which makes a missing one.
fs::path temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : "/tmp";
    std::error_code error;
    fs::path absolute = fs::absolute(base, error);
    if (error)
        KivoPosixFiles::throwErrno("No temporary directory", error.value());
    return absolute;
}

// The temporary directory by descriptor; refused when others could move our
// directory out of it (a shared one must be sticky, as /tmp is).
UniqueFd openTemporaryDirectory(const fs::path& base) {
    KivoPosixFiles::makeDirectories(base, 0700);
    UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        KivoPosixFiles::throwErrno("Could not open directory " + base.string(), errno);
    if (!KivoPosixFiles::othersCannotMoveEntries(st)) {
        throw KivoStateStoreError(KivoStateStoreError::kDomain, KivoStateStoreError::kOpenToOthers,
                                  "Other users can change " + base.string());
    }
    return fd;
}

// A directory of an earlier run of this user that no live process holds
// locked: the run was killed before it could wipe. Its files are zero-filled
// and it goes. Everything by descriptor, never following a link.
void wipeIfAbandoned(int base, const std::string& name) noexcept {
    struct stat entry {};
    if (::fstatat(base, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(entry.st_mode) || entry.st_uid != ::geteuid()) {
        return;
    }
    UniqueFd dir(::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !lock(dir.get()) || !KivoPosixFiles::isEntryOf(base, name, dir.get()))
        return;
    KivoPosixFiles::removeContentsAt(dir.get(), true);
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
}

void wipeAbandoned(int base) noexcept {
    for (const std::string& name : KivoPosixFiles::entryNames(base)) {
        if (isRunDirectoryName(name))
            wipeIfAbandoned(base, name);
    }
}

// A fresh directory in base, locked from the start. Another run's sweep may
// take a directory in the moment between its creation and its lock; then it
// is given up and another name tried.
Recorded createLocked(const fs::path& basePath, UniqueFd base) {
    for (int attempt = 0;; ++attempt) {
        const std::string name = kPrefix + randomUUID();
        const fs::path path = basePath / name;
        // The name is fresh; something already there is not ours to use.
        if (::mkdirat(base.get(), name.c_str(), 0700) != 0)
            KivoPosixFiles::throwErrno("Could not create directory " + path.string(), errno);
        UniqueFd dir(
            ::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir && lock(dir.get()) && KivoPosixFiles::isEntryOf(base.get(), name, dir.get())) {
            if (::fchmod(dir.get(), 0700) != 0) {
                KivoPosixFiles::throwErrno("Could not set permissions of " + path.string(), errno);
            }
            return Recorded{path, name, std::move(base), std::move(dir)};
        }
        if (attempt == 8)
            KivoPosixFiles::throwErrno("Could not lock directory " + path.string(), EAGAIN);
    }
}

void installSignalHandlers(MainQueue& queue) {
    if (gSignalHandlersInstalled)
        return;
    gSignalHandlersInstalled = true;
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end the run as surely as
    // Ctrl-C does; none of them may leave the phone's tokens behind.
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        queue.addSignalHandler(signo, [signo] { exitCleanly(128 + signo); });
    }
}

}  // namespace

fs::path createEphemeralStateDir(MainQueue& queue) {
    const fs::path basePath = temporaryDirectory();
    UniqueFd base = openTemporaryDirectory(basePath);
    wipeAbandoned(base.get());
    Recorded recorded = createLocked(basePath, std::move(base));
    const fs::path dir = recorded.path;
    std::lock_guard lock(gMutex);
    gRecorded = std::move(recorded);
    installSignalHandlers(queue);
    return dir;
}

void cleanup() noexcept {
    std::optional<Recorded> recorded;
    {
        std::lock_guard lock(gMutex);
        recorded.swap(gRecorded);
    }
    if (!recorded)
        return;
    try {
        KivoPosixFiles::zeroFillAt(recorded->dir.get(), "pairing.json");
        KivoPosixFiles::zeroFillAt(recorded->dir.get(), "identity.json");
        KivoPosixFiles::removeContentsAt(recorded->dir.get(), false);
        // Still ours at that name: only a directory of the same inode goes.
        if (KivoPosixFiles::isEntryOf(recorded->parent.get(), recorded->name,
                                      recorded->dir.get())) {
            ::unlinkat(recorded->parent.get(), recorded->name.c_str(), AT_REMOVEDIR);
        }
    } catch (...) {
        // Nothing here may keep an exit path from ending the process.
    }
    // The lock goes with the descriptor, once the directory has.
}

void exitCleanly(int status) {
    cleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace KivoEphemeralCleanup
