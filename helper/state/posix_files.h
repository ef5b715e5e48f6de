#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/unique_fd.h"

// Small POSIX helpers shared by the state store and the ephemeral directory.
namespace KivoPosixFiles {

using UniqueFd = ::UniqueFd;

// Throws KivoStateStoreError(kPosixDomain, err, what + ": " + strerror(err)).
[[noreturn]] void throwErrno(const std::string& what, int err);

// Creates dir and its missing parents with mode (existing directories are fine).
void makeDirectories(const std::filesystem::path& dir, mode_t mode);

// Writes all of data at the current offset; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace KivoPosixFiles
