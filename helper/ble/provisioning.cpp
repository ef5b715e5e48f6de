#include <chrono>
#include <memory>

#include "ble/ble_pairer.h"
#include "core/constants.h"
#include "core/output_texts.h"
#include "state/state_store.h"

namespace {

constexpr double kAuthOKStepSeconds = 1.5;
// How much longer the step after "auth_ok" waits for the transmit queue to drain.
constexpr double kDrainBoundSeconds = 10.0;

// A token goes into an Authorization header: a blank or a control byte there
// could end the header, start another or cut the token short (NUL).
bool isHeaderSafeToken(const SecureString& token) {
    for (const char c : token.str()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7F)
            return false;
    }
    return true;
}

bool startsWithHTTPS(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

}  // namespace

// What one accepted request carries to its completion.
struct KivoSeltraBLEPairer::Verification {
    SecureString accessToken;
    SecureString refreshToken;
    SecureString username;
    std::string apiURL;
    std::string apiURLv2;
    std::string noiseHost;
    std::string preferredVM;
    std::string url;
};

void KivoSeltraBLEPairer::handleProvision(const Json& request) {
    // One record per run: a later request would replace what was saved (and,
    // in cloud mode, what is submitted) with someone else's credentials.
    if (completed_) {
        sendStatus("error_operation_in_progress");
        return;
    }
    auto verification = std::make_shared<Verification>();
    verification->accessToken = SecureString(KivoJson::stringValue(request, "access_token"));
    verification->refreshToken = SecureString(KivoJson::stringValue(request, "refresh_token"));

    if (!KivoJson::stringMember(request, "ssid") || !KivoJson::stringMember(request, "password") ||
        verification->accessToken.empty() || verification->refreshToken.empty() ||
        !isHeaderSafeToken(verification->accessToken) ||
        !isHeaderSafeToken(verification->refreshToken) ||
        KivoJson::stringValue(request, "token_type") != "device") {
        sendStatus("error_missing_credentials");
        return;
    }
    verification->apiURL = KivoJson::stringValue(request, "api_url");
    verification->apiURLv2 = KivoJson::stringValue(request, "api_url_v2");
    verification->noiseHost = KivoJson::stringValue(request, "noise_host");
    if (!KivoServerHosts::apiAllowed(verification->apiURL) ||
        !KivoServerHosts::apiAllowed(verification->apiURLv2) ||
        !KivoServerHosts::noiseAllowed(verification->noiseHost)) {
        sendStatus("error_invalid_host");
        return;
    }
    if (provisioning_) {
        sendStatus("error_operation_in_progress");
        return;
    }
    if (!session_.markProvisioning()) {
        sendStatus("error_pairing_confirm_required");
        return;
    }
    provisioning_ = true;

    if (!startsWithHTTPS(verification->apiURL))
        verification->apiURL.clear();
    if (!startsWithHTTPS(verification->apiURLv2))
        verification->apiURLv2.clear();
    verification->preferredVM =
        KivoServerHosts::sanitizePreferredVM(KivoJson::member(request, "preferred_vm_id"));
    verification->username = SecureString(KivoJson::stringValue(request, "username"));

    // No network settings change here; the phone expects to hear both anyway.
    sendStatus("wifi_connecting");
    sendStatus("wifi_connected");
    // A phone that let its answers overflow has no session left to verify for.
    if (!provisioning_)
        return;

    verification->url = KivoServerHosts::apiRoot(verification->apiURLv2) + "/fetch_vms";
    startVerification(std::move(verification));
}

void KivoSeltraBLEPairer::startVerification(std::shared_ptr<const Verification> verification) {
    KivoTokenCheck::Request request;
    request.url = verification->url;
    request.accessToken = verification->accessToken;
    std::weak_ptr<KivoSeltraBLEPairer> weak = weak_from_this();
    seams_.tokenCheck->check(request, [weak, verification](const KivoTokenCheck::Outcome& outcome) {
        if (auto self = weak.lock())
            self->completeVerification(*verification, outcome);
    });
}

void KivoSeltraBLEPairer::completeVerification(const Verification& verification,
                                               const KivoTokenCheck::Outcome& outcome) {
    if (outcome.malformedURL) {
        provisioning_ = false;
        sendStatus("error_invalid_host");
        return;
    }
    if (outcome.transportError) {
        console_.err(KivoTexts::verificationFailed(*outcome.transportError));
        sendStatus("auth_failed");
    } else if (outcome.status == 200 && outcome.hasBody && completed_) {
        // A request from before a disconnect, answered after another one had
        // succeeded: the saved record stays, and the phone that asked is gone.
    } else if (outcome.status == 200 && outcome.hasBody) {
        succeed(verification);
    } else {
        console_.err(KivoTexts::verificationRejected(outcome.status));
        sendStatus("auth_failed");
    }
    // The session stays in provisioning: the phone may simply try again.
    provisioning_ = false;
}

void KivoSeltraBLEPairer::succeed(const Verification& verification) {
    const auto savedAt = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // Members are assigned in place so that no stray copy of a token is left behind.
    Json record = Json::object();
    const KivoJsonWipe wipe(&record);
    record["access_token"] = verification.accessToken.str();
    record["refresh_token"] = verification.refreshToken.str();
    record["token_type"] = "device";
    record["username"] = verification.username.str();
    record["api_url"] = verification.apiURL;
    record["api_url_v2"] = verification.apiURLv2;
    record["noise_host"] = verification.noiseHost;
    record["access_token_saved_at"] = static_cast<std::int64_t>(savedAt);
    record["sdk_token_hint"] = sdkToken_.str().substr(0, 12);
    record["node_id"] = session_.nodeId();
    record["pairing_id"] = KivoCryptoHelpers::randomHex(16);
    record["model_id"] = KivoPindoConstants::modelId;
    record["display_name"] = KivoPindoConstants::displayName;
    if (!verification.preferredVM.empty())
        record["preferred_vm_id"] = verification.preferredVM;

    try {
        KivoStateStore::saveState(stateDir_, session_.mac(), record);
    } catch (const std::exception& error) {
        console_.err(KivoTexts::saveFailed(error.what()));
        sendStatus("error_storage");
        return;
    }
    completed_ = true;
    cancelWork(waiting20STimer_);
    sendStatus("auth_ok");
    if (!onPaired_) {
        console_.out(
            KivoTexts::pairedOK(stateDir_.string(), session_.nodeId(), KivoPindoConstants::modelId),
            true);
    }
    // A success while the step of an earlier one is pending leaves that step to
    // do the one thing both would do.
    if (successStepPending_)
        return;
    successStepPending_ = true;
    queue_.schedule(kAuthOKStepSeconds,
                    weakly(weak_from_this(), &KivoSeltraBLEPairer::afterAuthOKDelay));
}

void KivoSeltraBLEPairer::afterAuthOKDelay() {
    // Ending now would cut "auth_ok" off on a slow link: let the queue drain first.
    if (tx_.deliverable() && !tx_.empty()) {
        awaitingDrain_ = true;
        drainBound_ = queue_.schedule(
            kDrainBoundSeconds, weakly(weak_from_this(), &KivoSeltraBLEPairer::finishSuccess));
        return;
    }
    finishSuccess();
}

void KivoSeltraBLEPairer::finishSuccess() {
    if (!successStepPending_)
        return;
    successStepPending_ = false;
    awaitingDrain_ = false;
    cancelWork(drainBound_);
    peripheral_.stopAdvertising();
    if (onPaired_) {
        handedOff_ = true;
        onPaired_();
        return;
    }
    seams_.exit(0);
}
