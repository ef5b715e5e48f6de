#include "state/posix_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "state/state_store.h"

namespace KivoPosixFiles {

void throwErrno(const std::string& what, int err) {
    throw KivoStateStoreError(KivoStateStoreError::kPosixDomain, err,
                              what + ": " + std::strerror(err));
}

void makeDirectories(const std::filesystem::path& dir, mode_t mode) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        if (part.empty())
            continue;
        current /= part;
        if (::mkdir(current.c_str(), mode) == 0)
            continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            err = ENOTDIR;
        }
        throwErrno("Could not create directory " + current.string(), err);
    }
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace KivoPosixFiles
