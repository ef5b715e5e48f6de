#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/cli.h"
#include "cli/error_description.h"
#include "cli/mode_support.h"
#include "cli/process.h"
#include "cli/run_queue.h"
#include "cli/sdk_token.h"
#include "cli/self_test_record.h"
#include "cloud/cloud_client.h"
#include "cloud/http_client.h"
#include "core/console.h"
#include "core/constants.h"
#include "core/crypto_helpers.h"
#include "core/output_texts.h"
#include "core/secure_bytes.h"
#include "core/text_utils.h"
#include "state/ephemeral_cleanup.h"
#include "state/state_store.h"

namespace KivoSeltraPairCLI {
namespace {

struct CloudRun {
    std::string baseURL;
    std::string pairCode;
    SecureString pairSecret;
    SecureString sdkToken;  // hidden in any server text that is printed
    std::optional<std::string> kivoName;
    std::filesystem::path stateDir;
};

// An unreadable file is reported and sets failure to the status to end with.
SecureString readPairSecret(const std::optional<std::string>& pairSecret,
                            const std::optional<std::string>& pairSecretFile, int& failure) {
    if (pairSecretFile) {
        try {
            const SecureString text(readSecretText(*pairSecretFile));
            return SecureString(KivoText::trimWhitespaceAndNewlines(text.str()));
        } catch (const KivoUnreadableFile& error) {
            failure = failed(KivoTexts::pairSecretFileUnreadable(error.path()), 2);
            return {};
        }
    }
    return SecureString(KivoText::trimWhitespaceAndNewlines(pairSecret.value_or("")));
}

// The end of a submission, on the main queue: the success line comes only after
// the backend took the state and the directory was wiped.
void finishSubmission(MainQueue& queue, const std::optional<std::string>& failure) {
    if (failure) {
        reportFailure(*failure);
        queue.stop(1);
        return;
    }
    KivoEphemeralCleanup::cleanup();
    standardConsole().out(KivoTexts::kCloudDone, true);
    queue.stop(0);
}

// Submits the saved state on a worker thread, so that the main queue stays free
// for the signal handlers: a signal during a slow submission wipes the state and
// ends the run at once instead of after the request. The outcome ends the
// run from the main queue.
void startSubmission(MainQueue& queue, std::shared_ptr<const CloudRun> run, bool selfTest) {
    auto work = [&queue, run, selfTest] {
        std::optional<std::string> failure;
        try {
            KivoCloudClient::submitPairing(run->baseURL, run->pairCode, run->pairSecret.str(),
                                           run->kivoName, run->stateDir,
                                           KivoCloudClient::kRequestTimeout, {run->sdkToken.str()});
        } catch (const KivoCloudError& error) {
            failure = KivoTexts::errorLine(error.message());
        } catch (const std::exception& error) {
            failure = selfTest ? KivoTexts::cloudSelfTestFailed(describeError(error))
                               : KivoTexts::submitFailed(describeError(error));
        }
        queue.post([&queue, failure] { finishSubmission(queue, failure); });
    };
    try {
        // Never joined: the process ends through an exit, which takes it along.
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        reportFailure(selfTest ? KivoTexts::cloudSelfTestFailed(describeError(error))
                               : KivoTexts::submitFailed(describeError(error)));
        queue.stop(1);
    }
}

}  // namespace

int runCloudMode(const std::string& cloudURLRaw, const std::optional<std::string>& pairCode,
                 const std::optional<std::string>& pairSecret,
                 const std::optional<std::string>& pairSecretFile,
                 const std::optional<std::string>& kivoNameOverride,
                 const std::optional<std::string>& bleNameOverride,
                 const std::optional<std::string>& sdkTokenFile,
                 const std::optional<std::string>& sdkTokenDirect, double timeoutSeconds,
                 bool selfTestCloud) {
    if (selfTestCloud && !KivoCloudClient::validateCloudBaseURL(cloudURLRaw, true)) {
        return failed(KivoTexts::kSelfTestNeedsLoopback, 2);
    }
    const auto baseURL = KivoCloudClient::validateCloudBaseURL(cloudURLRaw, selfTestCloud);
    if (!baseURL)
        return failed(KivoTexts::kInvalidCloudURL + KivoTexts::kRunWithHelp, 2);

    // The ticket is the first HTTPS request: its trust store is read on a
    // worker thread while the secrets are read and the connection is made.
    if (!selfTestCloud)
        KivoHTTP::prepare();

    auto run = std::make_shared<CloudRun>();
    run->baseURL = *baseURL;
    run->pairCode = KivoText::trimWhitespaceAndNewlines(pairCode.value_or(""));
    int failure = 0;
    run->pairSecret = readPairSecret(pairSecret, pairSecretFile, failure);
    if (failure != 0)
        return failure;
    if (run->pairCode.empty() || run->pairSecret.empty()) {
        return failed(KivoTexts::kCloudNeedsCodeAndSecret + KivoTexts::kRunWithHelp, 2);
    }
    std::optional<std::string> localToken =
        readLocalSDKToken(sdkTokenFile, sdkTokenDirect, failure);
    if (failure != 0)
        return failure;
    if (localToken && !isValidSDKToken(*localToken))
        return failed(KivoTexts::kInvalidTokenFormat, 2);
    const SecureString local(localToken.value_or(""));
    localToken.reset();

    // Created before any worker thread, so that its signal handling covers the process.
    KivoRunQueue queue;

    standardConsole().out(KivoTexts::connecting(KivoCloudClient::urlHost(run->baseURL)), true);
    KivoCloudClient::TicketResponse ticket;
    try {
        ticket = KivoCloudClient::fetchTicket(run->baseURL, run->pairCode, run->pairSecret.str(),
                                              KivoCloudClient::kRequestTimeout, {local.str()});
    } catch (const KivoCloudError& error) {
        return failed(KivoTexts::errorLine(error.message()), 1);
    } catch (const std::exception& error) {
        return failed(KivoTexts::ticketFailed(describeError(error)), 1);
    }

    SecureString token = local;
    if (token.empty() && ticket.sdkToken && isValidSDKToken(ticket.sdkToken->str())) {
        token = *ticket.sdkToken;
    }
    if (token.empty()) {
        return failed(KivoTexts::kCloudTokenMissing + KivoTexts::kCloudTokenMissingHint, 1);
    }
    run->sdkToken = token;
    standardConsole().out(
        KivoTexts::ticketVerified(KivoCryptoHelpers::sdkTokenFingerprint(token.str())), true);

    const std::string localName = chooseName(
        bleNameOverride, ticket.bleName.value_or(KivoPindoConstants::defaultCloudBleName));
    run->kivoName = chooseName(kivoNameOverride, ticket.kivoName.value_or(""));
    if (run->kivoName->empty())
        run->kivoName.reset();

    try {
        run->stateDir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
    } catch (const std::exception& error) {
        return failed(KivoTexts::tempDirFailed(describeError(error)), 1);
    }
    const KivoIdentity identity =
        KivoCloudClient::resolveIdentity(ticket.identityMac, ticket.identityNodeId);

    if (selfTestCloud) {
        try {
            KivoStateStore::saveState(run->stateDir, identity.mac,
                                      selfTestPairingRecord(token.str(), identity.nodeId, false));
        } catch (const std::exception& error) {
            return failed(KivoTexts::cloudSelfTestFailed(describeError(error)), 1);
        }
        startSubmission(queue, run, true);
        runUntilEnded(queue);
    }

    runBluetoothPairing(queue, token.str(), run->stateDir, localName, identity, timeoutSeconds,
                        [&queue, run]() {
                            standardConsole().out(KivoTexts::kPairingSucceeded, true);
                            startSubmission(queue, run, false);
                        });
}

}  // namespace KivoSeltraPairCLI
