#include "ble/ble_pairer.h"

#include <algorithm>

#include "core/constants.h"
#include "core/output_texts.h"
#include "core/pairing_error.h"
#include "core/text_utils.h"
#include "state/ephemeral_cleanup.h"

namespace {

constexpr double kWaitingNoticeSeconds = 20.0;
constexpr double kPacingSeconds = 0.05;
// ATT MTU assumed before a phone subscribes, and the bounds a phone's is held to.
constexpr int kMTUWithoutCentral = 161;
constexpr int kMinMTU = 23;
constexpr int kMaxMTU = 185;
constexpr int kATTOverhead = 3;
// Longest value bluetoothd delivers in one WriteValue, a joined long write included.
constexpr std::size_t kMaxWriteBytes = 512;
// Values kept for a phone that has not subscribed yet; more is for nobody.
constexpr std::size_t kMaxQueuedWithoutCentral = 256;

KivoPairingSession makeSession(const KivoPairerArguments& arguments,
                               KivoPairingSession::EntropySource entropy) {
    const KivoIdentity identity =
        arguments.identity ? *arguments.identity : KivoCryptoHelpers::generateFreshIdentity();
    return KivoPairingSession(identity.nodeId, identity.deviceId, identity.mac,
                              KivoPindoConstants::firmwareVersion, arguments.sdkToken,
                              std::move(entropy));
}

GattServiceSpec pairingService() {
    GattServiceSpec service;
    service.uuid = KivoPindoConstants::serviceUUID;
    service.primary = true;
    service.characteristics.push_back({KivoPindoConstants::rxUUID,
                                       GattProperty::write | GattProperty::writeWithoutResponse,
                                       false, true});
    service.characteristics.push_back(
        {KivoPindoConstants::txUUID, GattProperty::read | GattProperty::notify, true, false});
    return service;
}

void cancel(std::optional<WorkHandle>& timer) {
    if (timer)
        timer->cancel();
    timer.reset();
}

}  // namespace

KivoSeltraBLEPairer::KivoSeltraBLEPairer(MainQueue& queue, Peripheral& peripheral, Console& console,
                                         KivoPairerArguments arguments, KivoPairerSeams seams)
    : queue_(queue),
      peripheral_(peripheral),
      console_(console),
      seams_(std::move(seams)),
      serviceUUID_(KivoPindoConstants::serviceUUID),
      rxUUID_(KivoPindoConstants::rxUUID),
      txUUID_(KivoPindoConstants::txUUID),
      session_(makeSession(arguments, seams_.entropy)),
      localName_(std::move(arguments.localName)),
      stateDir_(std::move(arguments.stateDir)),
      sdkToken_(std::move(arguments.sdkToken)),
      isCloudMode_(arguments.isCloudMode),
      onPaired_(std::move(arguments.onPaired)) {
    if (!seams_.exit) {
        seams_.exit = [](int status) { KivoEphemeralCleanup::exitCleanly(status); };
    }
}

KivoSeltraBLEPairer::~KivoSeltraBLEPairer() {
    // A verification still running posts to the queue; let it finish first.
    for (auto& worker : workers_) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

std::shared_ptr<KivoSeltraBLEPairer> KivoSeltraBLEPairer::create(MainQueue& queue,
                                                                 Peripheral& peripheral,
                                                                 Console& console,
                                                                 KivoPairerArguments arguments,
                                                                 KivoPairerSeams seams) {
    auto pairer = std::make_shared<KivoSeltraBLEPairer>(queue, peripheral, console,
                                                        std::move(arguments), std::move(seams));
    pairer->start();
    return pairer;
}

void KivoSeltraBLEPairer::start() {
    peripheral_.start(*this);
}

void KivoSeltraBLEPairer::fail(const std::string& text) {
    // Wiped before the line: a reader that has gone away must not keep the
    // directory alive through a failed write.
    KivoEphemeralCleanup::cleanup();
    console_.err(text);
    seams_.exit(1);
}

void KivoSeltraBLEPairer::peripheralDidUpdateState(PeripheralState state) {
    // Bluetooth has done its part; what follows (the submission) must not be
    // cut off by the adapter going away, nor advertise again after a power cycle.
    if (handedOff_)
        return;
    switch (state) {
        case PeripheralState::poweredOn: {
            peripheral_.removeAllServices();
            GattServiceSpec service = pairingService();
            txChar_ = service.characteristics.back();
            peripheral_.addService(service);
            return;
        }
        case PeripheralState::unsupported:
            return fail(KivoTexts::kBluetoothUnsupported);
        case PeripheralState::unauthorized:
            return fail(KivoTexts::kBluetoothUnauthorized);
        case PeripheralState::poweredOff:
            return fail(KivoTexts::kBluetoothPoweredOff);
        case PeripheralState::unknown:
        case PeripheralState::resetting:
            return;
    }
}

void KivoSeltraBLEPairer::peripheralDidAddService(const std::optional<std::string>& error) {
    if (handedOff_)
        return;
    if (error)
        return fail(KivoTexts::addServiceFailed(*error));
    peripheral_.startAdvertising(localName_, serviceUUID_);
}

void KivoSeltraBLEPairer::peripheralDidStartAdvertising(const std::optional<std::string>& error) {
    if (handedOff_)
        return;
    if (error)
        return fail(KivoTexts::advertisingFailed(*error));
    printReadyGroup();
    cancel(waiting20STimer_);
    waiting20STimer_ = queue_.schedule(
        kWaitingNoticeSeconds, weakly(weak_from_this(), &KivoSeltraBLEPairer::onWaiting20S));
}

void KivoSeltraBLEPairer::printReadyGroup() {
    const std::string name = KivoText::printableLine(localName_);
    console_.out(KivoTexts::ready(name, session_.nodeId(), KivoPindoConstants::modelId,
                                  KivoPindoConstants::displayName),
                 false);
    console_.out(sdkToken_.empty() ? KivoTexts::kSdkTokenNotProvided
                                   : KivoTexts::sdkTokenLoaded(
                                         KivoCryptoHelpers::sdkTokenFingerprint(sdkToken_.str())),
                 false);
    if (!isCloudMode_)
        console_.out(KivoTexts::stateDirectory(stateDir_.string()), false);
    console_.out(KivoTexts::phoneInstructions(name), true);
}

void KivoSeltraBLEPairer::onWaiting20S() {
    waiting20STimer_.reset();
    if (!hasEverSubscribed_ && !completed_)
        console_.out(KivoTexts::kWaiting20S, true);
}

void KivoSeltraBLEPairer::centralDidSubscribe(const Central& central) {
    hasEverSubscribed_ = true;
    cancel(waiting20STimer_);
    // What was queued before belongs to nobody or to an earlier phone; the
    // newcomer would read it as the start of its own answers.
    if (!subscribedCentral_ || subscribedCentral_->id != central.id) {
        cancel(txTimer_);
        txSending_ = false;
        txQueue_.clear();
        lastTXValue_.clear();
        if (awaitingDrain_)
            queue_.post(weakly(weak_from_this(), &KivoSeltraBLEPairer::finishSuccess));
    }
    subscribedCentral_ = central;
    console_.out(KivoTexts::centralSubscribed(central.maximumUpdateValueLength), true);
}

void KivoSeltraBLEPairer::centralDidUnsubscribe(const Central& central) {
    if (!subscribedCentral_ || subscribedCentral_->id != central.id)
        return;
    cancel(txTimer_);
    txSending_ = false;
    txQueue_.clear();
    lastTXValue_.clear();
    subscribedCentral_.reset();
    // Nobody is left to receive "auth_ok": the step after it need not wait.
    if (awaitingDrain_) {
        queue_.post(weakly(weak_from_this(), &KivoSeltraBLEPairer::finishSuccess));
    }
    if (completed_)
        return;
    assembler_.reset();
    session_.reset();
    plaintextBlocked_ = false;
    provisioning_ = false;
    console_.out(KivoTexts::kCentralDisconnected, true);
}

void KivoSeltraBLEPairer::didReceiveRead(const ReadRequest& request) {
    if (request.offset < 0 || static_cast<std::size_t>(request.offset) > lastTXValue_.size()) {
        peripheral_.respond(request.id, AttResult::invalidOffset);
        return;
    }
    peripheral_.respond(request.id, AttResult::success,
                        Bytes(lastTXValue_.begin() + request.offset, lastTXValue_.end()));
}

void KivoSeltraBLEPairer::didReceiveWrites(const std::vector<WriteRequest>& requests) {
    if (requests.empty())
        return;
    const RequestId first = requests.front().id;
    std::vector<Bytes> parts;
    for (const WriteRequest& request : requests) {
        if (subscribedCentral_ && request.central.id != subscribedCentral_->id) {
            peripheral_.respond(first, AttResult::writeNotPermitted);
            return;
        }
        const Bytes value = request.value.value_or(Bytes{});
        if (request.offset == 0) {
            parts.push_back(value);
        } else if (request.offset < 0 || parts.empty() ||
                   static_cast<std::size_t>(request.offset) != parts.back().size()) {
            // A long write continues the previous part exactly where it ends.
            peripheral_.respond(first, AttResult::invalidOffset);
            return;
        } else {
            parts.back().insert(parts.back().end(), value.begin(), value.end());
        }
        // No real stack delivers more in one value; a longer one is not a phone.
        if (parts.back().size() > kMaxWriteBytes) {
            peripheral_.respond(first, AttResult::writeNotPermitted);
            return;
        }
    }
    peripheral_.respond(first, AttResult::success);
    for (const Bytes& part : parts) {
        if (auto message = assembler_.feed(part))
            handleMessage(*message, false);
    }
}

void KivoSeltraBLEPairer::readyToUpdateSubscribers() {
    if (!txTimer_ && !txQueue_.empty())
        drainTX();
}

void KivoSeltraBLEPairer::enqueueChunked(const Bytes& message) {
    int mtu = kMTUWithoutCentral;
    if (subscribedCentral_) {
        // Clamped before the addition so that no reported length can overflow.
        mtu = std::clamp(subscribedCentral_->maximumUpdateValueLength, 0, kMaxMTU) + kATTOverhead;
    }
    mtu = std::clamp(mtu, kMinMTU, kMaxMTU);
    std::vector<Bytes> chunks;
    try {
        chunks = KivoBLEFraming::encodeChunks(message, mtu);
    } catch (const KivoPairingError&) {
        return;  // more than 255 chunks: nothing sensible can be sent
    }
    if (!roomWithoutCentral(chunks.size()))
        return;
    for (Bytes& chunk : chunks) txQueue_.push_back(std::move(chunk));
    if (!txSending_)
        drainTX();
}

bool KivoSeltraBLEPairer::roomWithoutCentral(std::size_t values) const {
    return subscribedCentral_.has_value() || txQueue_.size() + values <= kMaxQueuedWithoutCentral;
}

void KivoSeltraBLEPairer::enqueueBare(const Bytes& value) {
    if (!roomWithoutCentral(1))
        return;
    txQueue_.push_back(value);
    if (!txSending_)
        drainTX();
}

void KivoSeltraBLEPairer::drainTX() {
    cancel(txTimer_);
    if (txQueue_.empty() || !subscribedCentral_ || !txChar_) {
        txSending_ = false;
        return;
    }
    lastTXValue_ = txQueue_.front();
    if (!peripheral_.updateValue(lastTXValue_, txChar_->uuid, *subscribedCentral_)) {
        // The stack's queue is full; readiness brings us back with the same value.
        txSending_ = true;
        return;
    }
    txQueue_.pop_front();
    if (!txQueue_.empty()) {
        txSending_ = true;
        txTimer_ = queue_.schedule(kPacingSeconds,
                                   weakly(weak_from_this(), &KivoSeltraBLEPairer::onTXTimer));
        return;
    }
    txSending_ = false;
    if (awaitingDrain_) {
        queue_.post(weakly(weak_from_this(), &KivoSeltraBLEPairer::finishSuccess));
    }
}

void KivoSeltraBLEPairer::onTXTimer() {
    txTimer_.reset();
    drainTX();
}
