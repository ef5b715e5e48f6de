#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// Whether gid is a group of this user alone, as a user private group is: no
// other user has it as primary group or is listed in it, and we are in it.
bool isPrivateGroup(gid_t gid);

// Whether st, a directory, lets no one else write in it: nobody but its owner,
// or also its group when that is our private group.
bool othersCannotWrite(const struct stat& st);

// Whether st, a directory, lets no one else rename or remove what is in it:
// it is ours or root's, and others can write in it only when it is sticky.
bool othersCannotMoveEntries(const struct stat& st);

// Whether the entry name in parent is still the directory that dir is open on.
bool isEntryOf(int parent, const std::string& name, int dir);

// The names in dir but "." and "..", as far as they could be listed.
std::vector<std::string> entryNames(int dir) noexcept;

// Overwrites the regular file name in dir (never through a link) with zeros,
// in place, over its whole length. Silent.
void zeroFillAt(int dir, const std::string& name) noexcept;

// Removes everything in dir (never following a link), zero-filling each
// regular file first when zeroFill. Silent; what cannot be removed stays.
void removeContentsAt(int dir, bool zeroFill) noexcept;

}  // namespace KivoPosixFiles
