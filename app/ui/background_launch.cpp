/*
 * Splits the process with fork() and moves the child into its own session, away from the
 * launcher's streams.
 */
#include "ui/background_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivoBackground {

namespace {

bool isPipeOrSocket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool detach(const std::function<void()>& wipe) {
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child > 0) {
        // Clears the parent's copy; the child has its own memory and keeps the link.
        wipe();
        // Nothing of this process is needed any more; no exit handlers.
        ::_exit(0);
    }
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if (isPipeOrSocket(fd)) {
                ::dup2(null, fd);
            }
        }
        // If a standard stream was closed, open() may have returned 0 to 2, which must stay open.
        if (null > STDERR_FILENO) {
            ::close(null);
        }
    }
    return true;
}

}  // namespace KivoBackground
