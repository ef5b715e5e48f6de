#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

// What the pairer asks of the Bluetooth LE peripheral role (Peripheral) and what
// the platform tells it (PeripheralEvents). Events arrive on the main queue.

enum class PeripheralState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };

// ATT result codes used in answers.
enum class AttResult : std::uint8_t {
    success = 0x00,
    writeNotPermitted = 0x03,
    invalidOffset = 0x07
};

// GATT characteristic property bits.
namespace GattProperty {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t writeWithoutResponse = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
}  // namespace GattProperty

struct GattCharacteristicSpec {
    std::string uuid;
    std::uint8_t properties = 0;
    bool readable = false;
    bool writeable = false;
};

struct GattServiceSpec {
    std::string uuid;
    bool primary = true;
    std::vector<GattCharacteristicSpec> characteristics;
};

// A central is identified by an opaque id (on BlueZ: its device object path).
struct Central {
    std::string id;
    int maximumUpdateValueLength = 20;
};

// Identifies one request so that it can be answered once.
using RequestId = std::uint64_t;

struct ReadRequest {
    RequestId id = 0;
    Central central;
    std::string characteristicUUID;
    int offset = 0;
};

struct WriteRequest {
    RequestId id = 0;
    Central central;
    std::string characteristicUUID;
    int offset = 0;
    std::optional<Bytes> value;
};

// Subscriptions are reported as the platform knows them, for every central:
// several may be subscribed at once, and choosing whom to serve is the
// pairer's. Writes come from any central, subscribed or not.
class PeripheralEvents {
  public:
    virtual ~PeripheralEvents() = default;
    virtual void peripheralDidUpdateState(PeripheralState state) = 0;
    // error is the platform's description when registration failed.
    virtual void peripheralDidAddService(const std::optional<std::string>& error) = 0;
    virtual void peripheralDidStartAdvertising(const std::optional<std::string>& error) = 0;
    // A central turned notifications on; once per subscription.
    virtual void centralDidSubscribe(const Central& central) = 0;
    // A subscription ended: its central disconnected or went away, or
    // notifications stopped for everyone. A notification channel that closes
    // while its central stays connected ends nothing.
    virtual void centralDidUnsubscribe(const Central& central) = 0;
    virtual void didReceiveRead(const ReadRequest& request) = 0;
    // One batch of writes, in order; the batch is answered through its first request.
    virtual void didReceiveWrites(const std::vector<WriteRequest>& requests) = 0;
    // The platform can take notifications again after refusing one.
    virtual void readyToUpdateSubscribers() = 0;
};

class Peripheral {
  public:
    virtual ~Peripheral() = default;

    // Starts reporting to events (first of all the power state). Call once.
    virtual void start(PeripheralEvents& events) = 0;
    virtual PeripheralState state() const = 0;

    virtual void removeAllServices() = 0;
    // Answered with peripheralDidAddService.
    virtual void addService(const GattServiceSpec& service) = 0;
    // Answered with peripheralDidStartAdvertising.
    virtual void startAdvertising(const std::string& localName, const std::string& serviceUUID) = 0;
    virtual void stopAdvertising() = 0;

    // Notifies value on the characteristic to one subscribed central; false
    // when the platform's transmit queue is full (readyToUpdateSubscribers
    // follows). A value for a central that is not subscribed is dropped.
    virtual bool updateValue(const Bytes& value, const std::string& characteristicUUID,
                             const Central& central) = 0;

    // A central not known to be subscribed sent a client hello. The platform
    // may hold its subscription without having reported it (a bonded phone's
    // survives its disconnects; notifications already running may take in
    // another phone without a word). Answered before it returns with
    // centralDidSubscribe when that may be so, else with nothing.
    virtual void adoptHiddenSubscription(const Central& central) = 0;

    // Answers a read (value from its offset) or a write batch (its first request).
    virtual void respond(RequestId request, AttResult result, const Bytes& value = {}) = 0;
};
