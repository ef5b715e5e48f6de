#include "state/posix_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

bool isPrivateGroup(gid_t gid) {
    const uid_t me = ::geteuid();
    const passwd* self = ::getpwuid(me);
    if (self == nullptr)
        return false;
    const std::string name = self->pw_name;
    const bool primary = self->pw_gid == gid;
    std::vector<std::string> listed;
    if (const group* entry = ::getgrgid(gid)) {
        for (char** member = entry->gr_mem; *member != nullptr; ++member)
            listed.emplace_back(*member);
    } else {
        return false;
    }
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& m) { return m != name; }))
        return false;
    bool shared = false;
    ::setpwent();
    while (const passwd* user = ::getpwent()) {
        if (user->pw_gid == gid && user->pw_uid != me) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return !shared && (primary || !listed.empty());
}

bool othersCannotWrite(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0)
        return false;
    return (st.st_mode & S_IWGRP) == 0 || isPrivateGroup(st.st_gid);
}

bool othersCannotMoveEntries(const struct stat& st) {
    const bool trustedOwner = st.st_uid == ::geteuid() || st.st_uid == 0;
    return trustedOwner && ((st.st_mode & S_ISVTX) != 0 || othersCannotWrite(st));
}

bool isEntryOf(int parent, const std::string& name, int dir) {
    struct stat entry {};
    struct stat open {};
    return ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(dir, &open) == 0 && entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
}

void zeroFillAt(int dir, const std::string& name) noexcept {
    // O_NONBLOCK: a FIFO planted at the name must not hold the exit up.
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1)
        return;
    static const char zeros[64 * 1024] = {};
    off_t offset = 0;
    while (offset < st.st_size) {
        auto chunk = static_cast<std::size_t>(
            std::min<off_t>(st.st_size - offset, static_cast<off_t>(sizeof zeros)));
        ssize_t n = ::pwrite(fd.get(), zeros, chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        offset += n;
    }
    ::fdatasync(fd.get());
}

std::vector<std::string> entryNames(int dir) noexcept {
    std::vector<std::string> names;
    // A descriptor of its own: the stream closes it and moves its offset.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return names;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return names;
    }
    try {
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
    } catch (...) {
        // Out of memory: what was listed.
    }
    ::closedir(stream);
    return names;
}

namespace {

// The directory holds flat files; a few levels are more than it ever has.
constexpr int kMaxDepth = 8;

void removeContents(int dir, bool zeroFill, int depth) noexcept {
    for (const std::string& name : entryNames(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMaxDepth) {
                UniqueFd sub(
                    ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub)
                    removeContents(sub.get(), zeroFill, depth + 1);
            }
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (zeroFill && S_ISREG(st.st_mode))
            zeroFillAt(dir, name);
        ::unlinkat(dir, name.c_str(), 0);
    }
}

}  // namespace

void removeContentsAt(int dir, bool zeroFill) noexcept {
    removeContents(dir, zeroFill, 0);
}

}  // namespace KivoPosixFiles
