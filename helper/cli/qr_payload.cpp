#include "cli/qr_payload.h"

#include "core/console.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "core/text_utils.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {
namespace {

using KivoJson::member;

bool isNonEmptyString(const Json* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

}  // namespace

std::string buildKivoTazuQRJSON(const Json& record, const std::string& sdkToken) {
    Json payload = Json::object();
    for (const char* key : {"node_id", "access_token", "refresh_token"}) {
        const Json* value = member(record, key);
        if (!isNonEmptyString(value)) {
            throw KivoQRError(KivoTexts::kQRRecordIncomplete);
        }
        payload[key] = *value;
    }
    for (const char* key : {"username", "api_url", "api_url_v2", "noise_host", "preferred_vm_id"}) {
        const Json* value = member(record, key);
        if (isNonEmptyString(value))
            payload[key] = *value;
    }
    payload["sdk_token"] = sdkToken;
    try {
        std::string text = payload.dump();
        if (!KivoText::isValidUTF8(text))
            throw std::runtime_error("not UTF-8");
        return text;
    } catch (const std::exception&) {
        throw KivoQRError(KivoTexts::kQRJSONFailed);
    }
}

void emitKivoTazuQRFromStateDir(const std::filesystem::path& stateDir,
                                const std::string& sdkToken) {
    const auto record = KivoStateStore::readObject(stateDir, "pairing.json");
    if (!record)
        throw KivoQRError(KivoTexts::kPairingUnreadable);
    const SecureString payload(buildKivoTazuQRJSON(*record, sdkToken));
    standardConsole().out(KivoTexts::kQRPayloadPrefix + payload.str(), true);
}

}  // namespace KivoSeltraPairCLI
