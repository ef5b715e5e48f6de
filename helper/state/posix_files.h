#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

// Small POSIX helpers shared by the state store and the ephemeral directory.
namespace KivoPosixFiles {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the result, since close can be the first to see a write error.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_ = -1;
};

// Throws KivoStateStoreError(kPosixDomain, err, what + ": " + strerror(err)).
[[noreturn]] void throwErrno(const std::string& what, int err);

// Creates dir and its missing parents with mode (existing directories are fine).
void makeDirectories(const std::filesystem::path& dir, mode_t mode);

// Writes all of data at the current offset; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace KivoPosixFiles
