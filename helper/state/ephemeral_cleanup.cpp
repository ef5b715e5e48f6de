#include "state/ephemeral_cleanup.h"

#include <fcntl.h>
#include <signal.h>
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

std::mutex gMutex;
std::optional<fs::path> gTempDir;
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

// Overwrites a regular file's bytes with zeros, in place. Never follows a
// symbolic link, so nothing outside the directory is touched.
void zeroFill(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1)
        return;
    std::vector<char> zeros(64 * 1024, 0);
    off_t offset = 0;
    while (offset < st.st_size) {
        auto chunk = static_cast<std::size_t>(
            std::min<off_t>(st.st_size - offset, static_cast<off_t>(zeros.size())));
        ssize_t n = ::pwrite(fd.get(), zeros.data(), chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        offset += n;
    }
    ::fdatasync(fd.get());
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
    const fs::path dir = temporaryDirectory() / ("kivonimbo-pair-" + randomUUID());
    KivoPosixFiles::makeDirectories(dir.parent_path(), 0700);
    // The name is fresh; something already there is not ours to use.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        KivoPosixFiles::throwErrno("Could not create directory " + dir.string(), errno);
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        KivoPosixFiles::throwErrno("Could not set permissions of " + dir.string(), errno);
    }
    std::lock_guard lock(gMutex);
    gTempDir = dir;
    installSignalHandlers(queue);
    return dir;
}

void cleanup() noexcept {
    std::optional<fs::path> dir;
    {
        std::lock_guard lock(gMutex);
        dir.swap(gTempDir);
    }
    if (!dir)
        return;
    try {
        zeroFill(KivoStateStore::pairingFileURL(*dir));
        zeroFill(KivoStateStore::identityFileURL(*dir));
        std::error_code ignored;
        fs::remove_all(*dir, ignored);
    } catch (...) {
        // Nothing here may keep an exit path from ending the process.
    }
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
