#include "state/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/posix_files.h"
#include "state/state_store.h"

namespace fs = std::filesystem;
using KivoPosixFiles::throwErrno;

namespace {

[[noreturn]] void refuse(int code, const std::string& description) {
    throw KivoStateStoreError(KivoStateStoreError::kDomain, code, description);
}

// The directory's own name and the path of the one that holds it. A path that
// ends in "." or ".." (or a separator) is made absolute and normal first, so
// that its last component names the directory itself.
std::pair<fs::path, std::string> splitPath(const fs::path& dir) {
    fs::path path = dir;
    const std::string last = path.filename().string();
    if (last.empty() || last == "." || last == "..") {
        path = fs::absolute(path).lexically_normal();
        if (path.filename().empty())
            path = path.parent_path();
    }
    const std::string name = path.filename().string();
    if (name.empty() || name == "/")
        refuse(KivoStateStoreError::kNotOurs,
               "State directory " + dir.string() + " is no directory of this user");
    fs::path parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    return {parent, name};
}

}  // namespace

KivoStateDirectory::KivoStateDirectory(fs::path path, std::string name, UniqueFd parent,
                                       UniqueFd dir)
    : path_(std::move(path)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      dir_(std::move(dir)) {}

KivoStateDirectory KivoStateDirectory::open(const fs::path& dir, bool create, bool* created) {
    const auto [parentPath, name] = splitPath(dir);
    if (create)
        KivoPosixFiles::makeDirectories(parentPath, 0700);
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        throwErrno("Could not open directory " + parentPath.string(), errno);
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0)
        throwErrno("Could not open directory " + parentPath.string(), errno);
    // Whoever may rename entries of the parent could swap the directory.
    if (!KivoPosixFiles::othersCannotMoveEntries(st)) {
        refuse(KivoStateStoreError::kOpenToOthers,
               "Other users can change " + parentPath.string() + ", which holds " + dir.string());
    }

    bool made = false;
    if (create) {
        if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            throwErrno("Could not create directory " + dir.string(), errno);
        }
    }
    UniqueFd fd(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat link {};
        if (err == ELOOP ||
            (err == ENOTDIR &&
             ::fstatat(parent.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(link.st_mode))) {
            refuse(KivoStateStoreError::kSymbolicLink,
                   "State directory " + dir.string() + " is a symbolic link");
        }
        throwErrno("Could not open directory " + dir.string(), err);
    }
    if (::fstat(fd.get(), &st) != 0)
        throwErrno("Could not open directory " + dir.string(), errno);
    if (st.st_uid != ::geteuid()) {
        refuse(KivoStateStoreError::kNotOurs,
               "State directory " + dir.string() + " belongs to another user");
    }
    if (!KivoPosixFiles::othersCannotWrite(st)) {
        refuse(KivoStateStoreError::kOpenToOthers,
               "Other users can write in state directory " + dir.string());
    }
    if (created != nullptr)
        *created = made;
    return KivoStateDirectory(dir, name, std::move(parent), std::move(fd));
}

void KivoStateDirectory::makePrivate() const {
    if (::fchmod(dir_.get(), 0700) != 0)
        throwErrno("Could not set permissions of " + path_.string(), errno);
}

void KivoStateDirectory::createMarker(const std::string& name) const {
    UniqueFd fd(::openat(dir_.get(), name.c_str(),
                         O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (fd)
        ::fchmod(fd.get(), 0600);
}

void KivoStateDirectory::writeAtomically(const std::string& name, std::string_view data,
                                         const std::function<std::string()>& tempSuffix) const {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string at -O3.
    std::string temp = ".";
    temp += name;
    temp += '.';
    temp += tempSuffix();
    temp += ".tmp";
    const std::string createError = "Could not create temporary file in " + path_.string();

    // O_EXCL and O_NOFOLLOW: never write through something planted at the name.
    UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                         O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd)
        refuse(KivoStateStoreError::kTemporaryFile, createError);
    try {
        // A short disk fails the creation of the copy, as a refused open does.
        if (!KivoPosixFiles::writeAll(fd.get(), data.data(), data.size()) ||
            ::fsync(fd.get()) != 0) {
            refuse(KivoStateStoreError::kTemporaryFile, createError);
        }
        // Before the rename, so the target is never visible with wider permissions.
        if (::fchmod(fd.get(), 0600) != 0)
            throwErrno("Could not set permissions of " + (path_ / temp).string(), errno);
        if (fd.close() != 0)
            refuse(KivoStateStoreError::kTemporaryFile, createError);
        // Moved away (by its owner: no one else may), the directory no longer
        // is what the caller names; its files must not change behind that name.
        if (!isInPlace()) {
            refuse(KivoStateStoreError::kMoved,
                   "State directory " + path_.string() + " was moved during the save");
        }
        if (::renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) != 0)
            throwErrno("Could not replace " + (path_ / name).string(), errno);
    } catch (...) {
        fd.reset();
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        throw;
    }
    // Some file systems refuse fsync on directories; the rename has happened by now.
    ::fsync(dir_.get());
}

std::optional<SecureString> KivoStateDirectory::read(const std::string& name,
                                                     std::size_t maxBytes) const {
    UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        return std::nullopt;
    }
    SecureBytes buffer(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return SecureString(std::string(buffer.data(), buffer.data() + done));
}

bool KivoStateDirectory::isInPlace() const {
    return KivoPosixFiles::isEntryOf(parent_.get(), name_, dir_.get());
}
