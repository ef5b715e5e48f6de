#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/peripheral.h"
#include "ble/transmit_queue.h"
#include "core/chunk_framing.h"
#include "core/console.h"
#include "core/crypto_helpers.h"
#include "core/json.h"
#include "core/main_queue.h"
#include "core/pairing_session.h"
#include "core/secure_bytes.h"
#include "core/token_check.h"

// What a run mode hands the pairer.
struct KivoPairerArguments {
    std::string sdkToken;  // may be empty
    std::filesystem::path stateDir;
    std::string localName;
    std::optional<KivoIdentity> identity;  // a fresh one when absent
    bool isCloudMode = false;
    // Called after a successful provisioning instead of ending the run.
    std::function<void()> onPaired;
};

// The pairer's collaborators besides the peripheral.
struct KivoPairerSeams {
    // Asks the backend about the phone's access token. Required; the run modes
    // hand over the HTTPS one.
    std::shared_ptr<KivoTokenCheck> tokenCheck;
    // Ends the run with its status. Default: stops the main queue, whose owner
    // then wipes the ephemeral state and exits.
    std::function<void(int)> exit;
    KivoPairingSession::EntropySource entropy;
};

// The Bluetooth LE peripheral the phone pairs with: publishes the service,
// advertises, reassembles the phone's writes, dispatches them, provisions, and
// sends answers through its transmit queue. Lives on the main queue; always
// held by a std::shared_ptr so that timers and completions can hold it weakly.
//
// Several phones may be subscribed at once; one is served (the session, the
// answers and the pairing are its). The served phone is the subscribed phone
// that most recently sent a complete client hello: a subscription alone takes
// nothing from it, a hello from another subscribed phone takes over with a
// fresh session, and anything else another phone writes is refused. Nobody is
// served at first and after the served phone left; then the first phone to
// subscribe or to write is.
class KivoSeltraBLEPairer final : public PeripheralEvents,
                                  public std::enable_shared_from_this<KivoSeltraBLEPairer> {
  public:
    KivoSeltraBLEPairer(MainQueue& queue, Peripheral& peripheral, Console& console,
                        KivoPairerArguments arguments, KivoPairerSeams seams = {});
    ~KivoSeltraBLEPairer() override;
    KivoSeltraBLEPairer(const KivoSeltraBLEPairer&) = delete;
    KivoSeltraBLEPairer& operator=(const KivoSeltraBLEPairer&) = delete;

    // make_shared, then start().
    static std::shared_ptr<KivoSeltraBLEPairer> create(MainQueue& queue, Peripheral& peripheral,
                                                       Console& console,
                                                       KivoPairerArguments arguments,
                                                       KivoPairerSeams seams = {});
    // Hands the pairer to the peripheral, which then reports its power state.
    void start();

    // PeripheralEvents.
    void peripheralDidUpdateState(PeripheralState state) override;
    void peripheralDidAddService(const std::optional<std::string>& error) override;
    void peripheralDidStartAdvertising(const std::optional<std::string>& error) override;
    void centralDidSubscribe(const Central& central) override;
    void centralDidUnsubscribe(const Central& central) override;
    void didReceiveRead(const ReadRequest& request) override;
    void didReceiveWrites(const std::vector<WriteRequest>& requests) override;
    void readyToUpdateSubscribers() override;

    // Dispatch.
    void handleMessage(const Bytes& message, bool decrypted);
    void sendStatus(const std::string& status);
    // The status as bare text, never sealed.
    void sendBare(const std::string& status);
    void sendEncryptedJSON(const Json& object);

    // Provisioning; the outcome arrives later on the main queue.
    void handleProvision(const Json& request);

    // Read-only views.
    const KivoPairingSession& session() const { return session_; }
    const std::optional<Central>& servedCentral() const { return served_; }
    bool isSubscribed(const std::string& centralId) const {
        return subscribers_.count(centralId) != 0;
    }
    KivoTransmitQueue& transmitQueue() { return tx_; }
    const KivoTransmitQueue& transmitQueue() const { return tx_; }
    bool completed() const { return completed_; }
    bool provisioning() const { return provisioning_; }
    bool plaintextBlocked() const { return plaintextBlocked_; }
    bool hasEverSubscribed() const { return hasEverSubscribed_; }

  private:
    struct Verification;

    void fail(const std::string& text);
    void printReadyGroup();
    void onWaiting20S();
    void dispatchPlain(const Json& message, const std::string& action);
    void dispatchDecrypted(const Json& message, const std::string& action);
    void startVerification(std::shared_ptr<const Verification> verification);
    void completeVerification(const Verification& verification,
                              const KivoTokenCheck::Outcome& outcome);
    void succeed(const Verification& verification);
    void afterAuthOKDelay();
    void finishSuccess();
    void onTransmitDrained();
    void onTransmitOverflow();
    // The served phone holds its place: it is subscribed.
    bool servedHolds() const;
    // Serves central; another phone than before ends the earlier one's session.
    void serve(const Central& central);
    void resetSession();
    // Another phone's message while the served one holds: a client hello takes
    // over, anything else is refused. False when refused.
    bool offeredByOther(const Central& central, const Bytes& message);
    bool mayTakeOver(const Central& central);

    MainQueue& queue_;
    Peripheral& peripheral_;
    Console& console_;
    KivoPairerSeams seams_;

    std::string serviceUUID_;
    std::string rxUUID_;
    std::string txUUID_;
    KivoTransmitQueue tx_;
    // Each phone's message in the making, the served phone's included.
    std::map<std::string, KivoBLEChunkAssembler> assemblers_;
    std::map<std::string, Central> subscribers_;
    std::optional<Central> served_;
    KivoPairingSession session_;
    std::string localName_;
    std::filesystem::path stateDir_;
    SecureString sdkToken_;
    bool isCloudMode_;
    std::function<void()> onPaired_;
    bool plaintextBlocked_ = false;
    bool completed_ = false;
    bool provisioning_ = false;
    bool hasEverSubscribed_ = false;
    std::optional<WorkHandle> waiting20STimer_;

    // The step after "auth_ok": pending from success until it has run.
    bool successStepPending_ = false;
    bool awaitingDrain_ = false;
    std::optional<WorkHandle> drainBound_;
    // Success went to onPaired, which now owns the rest of the run.
    bool handedOff_ = false;
};
