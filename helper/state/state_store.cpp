#include "state/state_store.h"

#include <cerrno>

#include "core/crypto_helpers.h"
#include "core/secure_bytes.h"
#include "state/state_directory.h"

namespace fs = std::filesystem;

namespace {

const char* const kMarkerName = ".kivobrick-state";
const char* const kIdentityName = "identity.json";
const char* const kPairingName = "pairing.json";
// Far above any record the helper writes; a larger file is not one of ours.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

std::string serialise(const Json& value, const char* what) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        // nlohmann's message quotes the offending byte; keep record content out of errors.
        throw KivoStateStoreError(
            KivoStateStoreError::kDomain, KivoStateStoreError::kNotSerialisable,
            std::string("Could not serialise ") + what + ": invalid UTF-8 text");
    }
}

std::string randomSuffix() {
    return KivoCryptoHelpers::randomHex(8);
}

}  // namespace

namespace KivoStateStore {

fs::path pairingFileURL(const fs::path& stateDir) {
    return stateDir / kPairingName;
}

fs::path identityFileURL(const fs::path& stateDir) {
    return stateDir / kIdentityName;
}

void writeAtomically(std::string_view data, const fs::path& target) {
    writeAtomically(data, target, randomSuffix);
}

void writeAtomically(std::string_view data, const fs::path& target,
                     const std::function<std::string()>& tempSuffix) {
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    std::optional<KivoStateDirectory> opened;
    try {
        opened.emplace(KivoStateDirectory::open(dir));
    } catch (const KivoStateStoreError& error) {
        // No directory to put the copy in.
        if (error.domain() == KivoStateStoreError::kPosixDomain &&
            (error.code() == ENOENT || error.code() == ENOTDIR)) {
            throw KivoStateStoreError(KivoStateStoreError::kDomain,
                                      KivoStateStoreError::kTemporaryFile,
                                      "Could not create temporary file in " + dir.string());
        }
        throw;
    }
    opened->writeAtomically(target.filename().string(), data, tempSuffix);
}

void saveState(const fs::path& stateDir, const std::string& mac, const Json& pairingRecord) {
    if (!pairingRecord.is_object()) {
        throw KivoStateStoreError(KivoStateStoreError::kDomain, KivoStateStoreError::kNotAnObject,
                                  "The pairing record is not a JSON object");
    }
    // Both serialised up front, so a record that cannot be written changes nothing.
    SecureString identity(serialise(Json::object({{"mac", mac}}), "the identity"));
    SecureString pairing(serialise(pairingRecord, "the pairing record"));

    bool created = false;
    const KivoStateDirectory dir = KivoStateDirectory::open(stateDir, true, &created);
    dir.makePrivate();
    if (created)
        dir.createMarker(kMarkerName);
    dir.writeAtomically(kIdentityName, identity.str(), randomSuffix);
    dir.writeAtomically(kPairingName, pairing.str(), randomSuffix);
}

std::optional<Json> readObject(const fs::path& stateDir, const std::string& name) {
    try {
        const auto text = KivoStateDirectory::open(stateDir).read(name, kMaxStateFileBytes);
        return text ? KivoJson::parseObject(text->str()) : std::nullopt;
    } catch (const KivoStateStoreError&) {
        return std::nullopt;
    }
}

}  // namespace KivoStateStore
