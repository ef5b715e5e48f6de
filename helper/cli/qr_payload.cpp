#include "cli/qr_payload.h"

#include <fstream>
#include <iterator>

#include "cloud/cloud_client.h"
#include "core/console.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "core/text_utils.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {
namespace {

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isNonEmptyString(const Json* value) {
    return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<Json> readJSONObjectFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    SecureString text(std::string(std::istreambuf_iterator<char>(stream), {}));
    if (stream.bad())
        return std::nullopt;
    Json parsed = KivoJson::parseLimited(text.str());
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

std::string buildKivoTazuQRJSON(const Json& record, const std::string& sdkToken) {
    Json payload = Json::object();
    for (const char* key : {"node_id", "access_token", "refresh_token"}) {
        const Json* value = member(record, key);
        if (!isNonEmptyString(value)) {
            throw KivoCloudError("ペアリング結果に必須フィールドが含まれていません。");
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
        throw KivoCloudError("KivoTazu QR JSON の生成に失敗しました。");
    }
}

void emitKivoTazuQRFromStateDir(const std::filesystem::path& stateDir,
                                const std::string& sdkToken) {
    const auto record = readJSONObjectFile(KivoStateStore::pairingFileURL(stateDir));
    if (!record)
        throw KivoCloudError("一時ディレクトリから pairing.json を読み込めませんでした。");
    const SecureString payload(buildKivoTazuQRJSON(*record, sdkToken));
    standardConsole().out(KivoTexts::kQRPayloadPrefix + payload.str(), true);
}

}  // namespace KivoSeltraPairCLI
