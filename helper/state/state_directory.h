#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/secure_bytes.h"
#include "core/unique_fd.h"

// A state directory held by descriptor. It is opened once, without following a
// symbolic link at its name, and refused unless it is this user's and no one
// else can write in it or in its parent (a sticky parent such as /tmp is fine:
// there only the owner can move an entry). Every file is then created,
// replaced, read and removed relative to the descriptor, so a directory that is
// moved away mid-save is never written through the path that now names
// something else. Throws KivoStateStoreError.
class KivoStateDirectory {
  public:
    // Opens dir; with create, makes it first (0700), its missing parents too,
    // and sets *created when this call made it.
    static KivoStateDirectory open(const std::filesystem::path& dir, bool create = false,
                                   bool* created = nullptr);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return dir_.get(); }

    // Makes the directory 0700.
    void makePrivate() const;
    // An empty 0600 file at name unless something is there already; failures
    // are ignored.
    void createMarker(const std::string& name) const;
    // Replaces or creates name with data (0600) through a new temporary file
    // "." + name + "." + tempSuffix() + ".tmp" and a rename in the directory.
    // Throws, leaving the previous content and no temporary file, on any
    // failure, also when the directory is no longer at its path.
    void writeAtomically(const std::string& name, std::string_view data,
                         const std::function<std::string()>& tempSuffix) const;
    // The content of the regular file name (not a link), at most maxBytes;
    // nullopt when it cannot be read or is larger.
    std::optional<SecureString> read(const std::string& name, std::size_t maxBytes) const;
    // Whether the directory is still the entry at its name in its parent.
    bool isInPlace() const;

  private:
    KivoStateDirectory(std::filesystem::path path, std::string name, UniqueFd parent, UniqueFd dir);

    std::filesystem::path path_;
    std::string name_;
    UniqueFd parent_;
    UniqueFd dir_;
};
