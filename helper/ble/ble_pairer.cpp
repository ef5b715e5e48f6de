#include "ble/ble_pairer.h"

#include <stdexcept>

#include "core/constants.h"
#include "core/output_texts.h"
#include "core/pairing_error.h"
#include "core/text_utils.h"
#include "state/ephemeral_cleanup.h"

namespace {

constexpr double kWaitingNoticeSeconds = 20.0;
// Longest value bluetoothd delivers in one WriteValue, a joined long write included.
constexpr std::size_t kMaxWriteBytes = 512;
// Messages in the making of phones other than the served one; a few phones at
// most are in reach at a time, and each message is bounded by the assembler.
constexpr std::size_t kMaxAssemblers = 8;

bool isPlainHello(const Bytes& message) {
    const Json parsed = KivoJson::parseLimited(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    return parsed.is_object() && KivoJson::stringValue(parsed, "action") == "pairing_client_hello";
}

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
      tx_(queue, peripheral),
      session_(makeSession(arguments, seams_.entropy)),
      localName_(std::move(arguments.localName)),
      stateDir_(std::move(arguments.stateDir)),
      sdkToken_(std::move(arguments.sdkToken)),
      isCloudMode_(arguments.isCloudMode),
      onPaired_(std::move(arguments.onPaired)) {
    if (!seams_.tokenCheck)
        throw std::invalid_argument("the pairer needs a token check");
    if (!seams_.exit) {
        seams_.exit = [this](int status) { queue_.stop(status); };
    }
    tx_.setOnDrained([this] { onTransmitDrained(); });
    tx_.setOnOverflow([this] { onTransmitOverflow(); });
}

KivoSeltraBLEPairer::~KivoSeltraBLEPairer() = default;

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
            tx_.setCharacteristic(service.characteristics.back().uuid);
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
    cancelWork(waiting20STimer_);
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
    cancelWork(waiting20STimer_);
    subscribers_[central.id] = central;
    if (!served_ || served_->id == central.id)
        serve(central);
    console_.out(KivoTexts::centralSubscribed(central.maximumUpdateValueLength), true);
}

void KivoSeltraBLEPairer::centralDidUnsubscribe(const Central& central) {
    subscribers_.erase(central.id);
    if (!served_ || served_->id != central.id) {
        assemblers_.erase(central.id);
        return;
    }
    // Nobody is left to receive "auth_ok": the step after it need not wait.
    served_.reset();
    tx_.setRecipient(std::nullopt, false);
    onTransmitDrained();
    assemblers_.erase(central.id);
    if (completed_)
        return;
    resetSession();
    console_.out(KivoTexts::kCentralDisconnected, true);
}

bool KivoSeltraBLEPairer::servedHolds() const {
    return served_ && isSubscribed(served_->id);
}

void KivoSeltraBLEPairer::serve(const Central& central) {
    const bool other = served_ && served_->id != central.id;
    if (other) {
        assemblers_.erase(served_->id);
        if (!completed_)
            resetSession();
    }
    served_ = central;
    tx_.setRecipient(central, isSubscribed(central.id));
}

void KivoSeltraBLEPairer::resetSession() {
    if (served_)
        assemblers_.erase(served_->id);
    session_.reset();
    plaintextBlocked_ = false;
    provisioning_ = false;
}

void KivoSeltraBLEPairer::onTransmitDrained() {
    if (awaitingDrain_)
        queue_.post(weakly(weak_from_this(), &KivoSeltraBLEPairer::finishSuccess));
}

void KivoSeltraBLEPairer::onTransmitOverflow() {
    // The phone takes nothing while it keeps asking: its session ends, and it
    // hears nothing more until it says hello again.
    onTransmitDrained();
    if (!completed_)
        resetSession();
}

void KivoSeltraBLEPairer::didReceiveRead(const ReadRequest& request) {
    tx_.respondToRead(request);
}

void KivoSeltraBLEPairer::didReceiveWrites(const std::vector<WriteRequest>& requests) {
    if (requests.empty())
        return;
    const RequestId first = requests.front().id;
    const Central& writer = requests.front().central;
    std::vector<Bytes> parts;
    for (const WriteRequest& request : requests) {
        // A batch is one phone's; one that mixes phones is not from the stack.
        if (request.central.id != writer.id) {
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
    // Nobody holds the place (no phone, or one that never subscribed): the
    // writer is served.
    if (!servedHolds() && (!served_ || served_->id != writer.id))
        serve(writer);
    if (assemblers_.size() >= kMaxAssemblers && !assemblers_.count(writer.id)) {
        for (auto it = assemblers_.begin(); it != assemblers_.end(); ++it) {
            if (!served_ || it->first != served_->id) {
                assemblers_.erase(it);
                break;
            }
        }
    }
    // The served phone's batch is answered before it is fed; another phone's
    // once it is known whether its message takes over.
    const bool served = served_ && served_->id == writer.id;
    if (served)
        peripheral_.respond(first, AttResult::success);
    KivoBLEChunkAssembler& assembler =
        assemblers_.try_emplace(writer.id, KivoBLEFraming::maxMessageBytes).first->second;
    std::vector<Bytes> messages;
    for (const Bytes& part : parts) {
        if (auto message = assembler.feed(part))
            messages.push_back(std::move(*message));
    }
    bool refused = false;
    for (const Bytes& message : messages) {
        if (served_ && served_->id == writer.id) {
            // bluetoothd may be keeping this phone's subscription unseen.
            if (!isSubscribed(writer.id) && isPlainHello(message))
                peripheral_.adoptHiddenSubscription(writer);
            handleMessage(message, false);
            continue;
        }
        refused |= !offeredByOther(writer, message);
    }
    if (!served)
        peripheral_.respond(first, refused ? AttResult::writeNotPermitted : AttResult::success);
}

bool KivoSeltraBLEPairer::offeredByOther(const Central& central, const Bytes& message) {
    if (!isPlainHello(message) || !mayTakeOver(central))
        return false;
    // A hello starts a fresh session: the newcomer is served from it on.
    serve(subscribers_.at(central.id));
    handleMessage(message, false);
    return true;
}

bool KivoSeltraBLEPairer::mayTakeOver(const Central& central) {
    // A pairing that is being provisioned or is done keeps its phone.
    if (completed_ || provisioning_)
        return false;
    if (!isSubscribed(central.id))
        peripheral_.adoptHiddenSubscription(central);
    return isSubscribed(central.id);
}

void KivoSeltraBLEPairer::readyToUpdateSubscribers() {
    tx_.readyToUpdate();
}
