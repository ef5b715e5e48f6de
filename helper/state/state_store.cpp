#include "state/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto_helpers.h"
#include "core/secure_bytes.h"
#include "state/posix_files.h"

namespace fs = std::filesystem;
using KivoPosixFiles::throwErrno;
using KivoPosixFiles::UniqueFd;

namespace {

const char* const kMarkerName = ".kivobrick-state";

std::string serialise(const Json& value, const char* what) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        // nlohmann's message quotes the offending byte; keep record content out of errors.
        throw KivoStateStoreError(
            KivoStateStoreError::kDomain, 2,
            std::string("Could not serialise ") + what + ": invalid UTF-8 text");
    }
}

// Best effort: the marker only tells a later reader that this store made the directory.
void createMarker(const fs::path& stateDir) {
    fs::path marker = stateDir / kMarkerName;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0)
        return;
    UniqueFd fd(::open(marker.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (fd)
        ::fchmod(fd.get(), 0600);
}

void syncDirectory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems refuse fsync on directories; the rename has happened by now.
    if (fd)
        ::fsync(fd.get());
}

}  // namespace

namespace KivoStateStore {

fs::path pairingFileURL(const fs::path& stateDir) {
    return stateDir / "pairing.json";
}

fs::path identityFileURL(const fs::path& stateDir) {
    return stateDir / "identity.json";
}

void writeAtomically(std::string_view data, const fs::path& target) {
    writeAtomically(data, target, [] { return KivoCryptoHelpers::randomHex(8); });
}

void writeAtomically(std::string_view data, const fs::path& target,
                     const std::function<std::string()>& tempSuffix) {
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string at -O3.
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += tempSuffix();
    name += ".tmp";
    const fs::path temp = dir / name;
    const std::string createError = "Could not create temporary file in " + dir.string();

    // O_EXCL and O_NOFOLLOW: never write through something planted at the name.
    UniqueFd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd)
        throw KivoStateStoreError(KivoStateStoreError::kDomain, 1, createError);
    try {
        // A short disk fails the creation of the copy, as a refused open does.
        if (!KivoPosixFiles::writeAll(fd.get(), data.data(), data.size()) ||
            ::fsync(fd.get()) != 0) {
            throw KivoStateStoreError(KivoStateStoreError::kDomain, 1, createError);
        }
        // Before the rename, so the target is never visible with wider permissions.
        if (::fchmod(fd.get(), 0600) != 0) {
            throwErrno("Could not set permissions of " + temp.string(), errno);
        }
        if (fd.close() != 0)
            throw KivoStateStoreError(KivoStateStoreError::kDomain, 1, createError);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            throwErrno("Could not replace " + target.string(), errno);
        }
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
    syncDirectory(dir);
}

void saveState(const fs::path& stateDir, const std::string& mac, const Json& pairingRecord) {
    if (!pairingRecord.is_object()) {
        throw KivoStateStoreError(KivoStateStoreError::kDomain, 3,
                                  "The pairing record is not a JSON object");
    }
    // Both serialised up front, so a record that cannot be written changes nothing.
    SecureString identity(serialise(Json::object({{"mac", mac}}), "the identity"));
    SecureString pairing(serialise(pairingRecord, "the pairing record"));

    std::error_code ignored;
    bool existed = fs::exists(stateDir, ignored);
    KivoPosixFiles::makeDirectories(stateDir, 0700);
    if (::chmod(stateDir.c_str(), 0700) != 0) {
        throwErrno("Could not set permissions of " + stateDir.string(), errno);
    }
    if (!existed)
        createMarker(stateDir);

    writeAtomically(identity.str(), identityFileURL(stateDir));
    writeAtomically(pairing.str(), pairingFileURL(stateDir));
}

}  // namespace KivoStateStore
