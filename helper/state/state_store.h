#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

// A failed save. The description is what callers print after their own prefix.
class KivoStateStoreError : public std::runtime_error {
  public:
    // Domain of the store's own errors, with the codes below.
    static constexpr const char* kDomain = "KivoStateStore";
    // "Could not create temporary file in ..."
    static constexpr int kTemporaryFile = 1;
    static constexpr int kNotSerialisable = 2;
    static constexpr int kNotAnObject = 3;
    // The state directory, or the one that holds it, belongs to another user.
    static constexpr int kNotOurs = 4;
    // Others can write in the state directory or move it away.
    static constexpr int kOpenToOthers = 5;
    static constexpr int kSymbolicLink = 6;
    static constexpr int kMoved = 7;
    // Domain of failed system calls; the code is the errno value.
    static constexpr const char* kPosixDomain = "POSIX";

    KivoStateStoreError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

  private:
    std::string domain_;
    int code_;
};

// The only code that creates or replaces files in a state directory: a private
// (0700) directory with "identity.json" and "pairing.json" (0600 each).
namespace KivoStateStore {

std::filesystem::path pairingFileURL(const std::filesystem::path& stateDir);
std::filesystem::path identityFileURL(const std::filesystem::path& stateDir);

// Replaces or creates target with data, 0600, through a temporary file in the
// same directory and a rename, so a reader sees the old or the new content and a
// failure leaves the old one and no temporary file.
void writeAtomically(std::string_view data, const std::filesystem::path& target);
// The same with the 16 hex digits of the temporary name taken from tempSuffix.
void writeAtomically(std::string_view data, const std::filesystem::path& target,
                     const std::function<std::string()>& tempSuffix);

// Creates stateDir if needed (0700, with the ".kivobrick-state" marker when this
// save created it), forces it to 0700, then writes "identity.json" ({"mac": mac})
// and "pairing.json" (the record), pretty-printed with sorted keys. The first
// failure is thrown; "pairing.json" is untouched when "identity.json" failed.
void saveState(const std::filesystem::path& stateDir, const std::string& mac,
               const Json& pairingRecord);

// The JSON object in the state file name ("pairing.json", "identity.json"),
// read through the checked directory as saveState writes it, never through a
// link; nullopt when it cannot be read, is not JSON or holds no object.
std::optional<Json> readObject(const std::filesystem::path& stateDir, const std::string& name);

}  // namespace KivoStateStore
