#include <set>

#include "ble/ble_pairer.h"
#include "core/output_texts.h"
#include "core/pairing_error.h"
#include "core/text_utils.h"

namespace {

// Actions that touch credentials or device settings: only inside a record, and
// only after the user confirmed. Of these only "wifi_scan" and "provision_v2" exist.
const std::set<std::string>& encryptionRequiredActions() {
    static const std::set<std::string> actions{"provision", "provision_v2", "wifi_scan",
                                               "ota",       "device.ota",   "unpair",
                                               "set_wifi",  "set_auth"};
    return actions;
}

bool requiresEncryption(const std::string& action) {
    return encryptionRequiredActions().count(action) != 0;
}

// The device never scans; the phone is told to use the current connection.
Json wifiScanResult() {
    return Json{
        {"type", "wifi_scan_result"},
        {"networks", Json::array({Json{
                         {"ssid", "Use current connection"}, {"rssi", -40}, {"secure", false}}})}};
}

}  // namespace

void KivoSeltraBLEPairer::handleMessage(const Bytes& message, bool decrypted) {
    Json parsed = KivoJson::parseLimited(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (parsed.is_discarded()) {
        sendStatus("error_invalid_command");
        return;
    }
    // The inner message of a record may carry credentials.
    KivoJsonWipe guard(decrypted ? &parsed : nullptr);
    if (!parsed.is_object()) {
        sendStatus("error_invalid_command");
        return;
    }
    const std::string action = KivoJson::stringValue(parsed, "action");
    console_.out(KivoTexts::received(KivoText::printableLine(action), decrypted), true);

    if (!decrypted && (action == "pairing_client_hello" || action == "pairing_encrypted")) {
        dispatchPlain(parsed, action);
        return;
    }
    if (action == "get_device_info") {
        tx_.enqueueChunked(bytesOf(session_.deviceInfo(true).dump()));
        return;
    }
    if (decrypted) {
        dispatchDecrypted(parsed, action);
        return;
    }
    if (plaintextBlocked_)
        return;
    sendStatus(requiresEncryption(action) ? "error_encryption_required" : "error_unknown_action");
}

void KivoSeltraBLEPairer::dispatchPlain(const Json& message, const std::string& action) {
    if (action == "pairing_client_hello") {
        // A phone whose answers overflowed hears again from its next hello on.
        tx_.reopen();
        // After a successful provisioning no new pairing may start in this run.
        // The refusal goes out bare: a new phone has none of the session's keys.
        if (completed_) {
            sendBare("error_operation_in_progress");
            return;
        }
        Json serverHello;
        try {
            serverHello = session_.handleHello(message);
        } catch (const KivoPairingError& error) {
            sendStatus(error.status());
            return;
        }
        plaintextBlocked_ = true;
        tx_.enqueueChunked(bytesOf(serverHello.dump()));
        return;
    }
    std::string plaintext;
    try {
        plaintext = session_.decrypt(message);
    } catch (const KivoPairingError& error) {
        sendStatus(error.status());
        return;
    }
    const SecureBytes inner(bytesOf(plaintext));
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    handleMessage(inner.bytes(), true);
}

void KivoSeltraBLEPairer::dispatchDecrypted(const Json& message, const std::string& action) {
    if (action == "pairing_client_finished") {
        if (!session_.handleClientFinished(message)) {
            sendStatus("error_pairing_decrypt");
            return;
        }
        console_.out(KivoTexts::kPairingConfirmed, true);
        sendStatus("pairing_confirmed");
        return;
    }
    if (requiresEncryption(action) && !session_.isConfirmed()) {
        sendStatus("error_pairing_confirm_required");
        return;
    }
    if (action == "wifi_scan") {
        sendEncryptedJSON(wifiScanResult());
        return;
    }
    if (action == "provision_v2") {
        handleProvision(message);
        return;
    }
    sendStatus("error_unknown_action");
}

void KivoSeltraBLEPairer::sendStatus(const std::string& status) {
    std::optional<Json> envelope;
    try {
        envelope = session_.encryptStatus(status);
    } catch (const std::exception&) {
        return;  // sealing failed: nothing safe to send
    }
    if (envelope) {
        tx_.enqueueChunked(bytesOf(envelope->dump()));
        return;
    }
    sendBare(status);
}

void KivoSeltraBLEPairer::sendBare(const std::string& status) {
    // The bare text: one value when it fits the phone's updates, otherwise
    // chunked so that it still arrives whole.
    const Bytes text = bytesOf(status);
    const std::optional<Central>& central = tx_.recipient();
    if (central && text.size() > static_cast<std::size_t>(central->maximumUpdateValueLength)) {
        tx_.enqueueChunked(text);
        return;
    }
    tx_.enqueueBare(text);
}

void KivoSeltraBLEPairer::sendEncryptedJSON(const Json& object) {
    std::string text;
    try {
        text = object.dump();
    } catch (const Json::exception&) {
        return;
    }
    std::optional<Json> envelope;
    try {
        envelope = session_.encryptJSON(text);
    } catch (const std::exception&) {
    }
    OPENSSL_cleanse(text.data(), text.size());
    if (envelope)
        tx_.enqueueChunked(bytesOf(envelope->dump()));
}
