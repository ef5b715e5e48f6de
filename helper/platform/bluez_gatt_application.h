#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluez_context.h"
#include "platform/bluez_sdbus.h"

// One GATT application as bluetoothd sees it: the ObjectManager at its root,
// the service and its characteristics, the requests bluetoothd makes on them
// (with their timers) and the notification sockets it acquires, one per phone.
//
// Subscriptions: a phone is subscribed from its AcquireNotify (or, after a
// StartNotify, its first write) until it disconnects, goes away, or StopNotify
// ends notifications for everyone. A socket that closes while its phone stays
// connected ends nothing: bluetoothd may close another phone's socket than the
// one whose subscription ended, and then only changes of Value reach that
// phone. bluetoothd keeps a bonded phone's subscription (and, before 5.69, the
// socket) across a disconnect without telling us, so a bonded phone that
// writes while none of its subscriptions is known is subscribed again; and
// before 5.69 a second phone's subscription brings no call at all, so a client
// hello may adopt a subscription we were not told of. Every subscription is
// reported; whom to serve is the pairer's choice.
//
// A repeated AcquireNotify for a phone whose socket is still open comes from a
// CCC turned off and on before bluetoothd had the first answer: bluetoothd
// goes on reading the older socket and never reads the newer, so notifications
// go to the older until bluetoothd closes it, then through Value.
class BlueZGattApplication {
  public:
    explicit BlueZGattApplication(BlueZContext& context);
    ~BlueZGattApplication();
    BlueZGattApplication(const BlueZGattApplication&) = delete;
    BlueZGattApplication& operator=(const BlueZGattApplication&) = delete;

    // Exports the objects; a negative errno on failure.
    int build(const GattServiceSpec& spec);
    // Asks bluetoothd to register it; answered with peripheralDidAddService.
    int registerWith();
    // Withdraws it without reporting the subscriptions that end with it.
    void unregister();
    // bluetoothd no longer holds it (the adapter or bluetoothd went away).
    void forget() { registered_ = false; }

    // False when the request is not one of ours.
    bool respond(RequestId id, AttResult result, const Bytes& value);
    // Empty when no notifying characteristic has that UUID.
    std::optional<bool> updateValue(const Bytes& value, const std::string& uuid,
                                    const Central& central);
    void adoptHiddenSubscription(const Central& central);
    // The phone disconnected or went away.
    void deviceDisconnected(const std::string& devicePath);

  private:
    struct Characteristic;
    struct NotifySocket {
        Characteristic* characteristic = nullptr;
        std::string device;  // empty when bluetoothd named none
        UniqueFd fd;
        SdEventSourcePtr watch;
        // bluetoothd reads it; false for a repeated acquire's newer socket.
        bool read = true;
        // A notification was refused; readiness is awaited.
        bool refused = false;
    };
    struct Characteristic {
        BlueZGattApplication* app = nullptr;
        std::string path;
        std::string uuid;
        std::string servicePath;
        std::uint8_t properties = 0;
        std::vector<std::string> flags;
        Bytes value;
        bool started = false;  // StartNotify, the fall-back without sockets
        std::vector<std::unique_ptr<NotifySocket>> sockets;
        // Known subscriptions, oldest first.
        std::vector<Central> subscribers;
        SdBusSlotPtr object;

        bool readable() const { return properties & GattProperty::read; }
        bool writable() const {
            return properties & (GattProperty::write | GattProperty::writeWithoutResponse);
        }
        bool notifiable() const { return properties & GattProperty::notify; }
        bool notifying() const { return started || !sockets.empty(); }
        bool knows(const std::string& device) const;
    };
    struct Service {
        std::string path;
        std::string uuid;
        bool primary = true;
        SdBusSlotPtr object;
    };
    struct PendingRequest {
        BlueZGattApplication* app = nullptr;
        RequestId id = 0;
        bool isRead = false;
        SdBusMessagePtr call;
        SdEventSourcePtr timer;
    };
    struct RequestOptions {
        std::string device;
        std::uint16_t mtu = 0;
        std::uint16_t offset = 0;
    };

    static const sd_bus_vtable kServiceVTable[];
    static const sd_bus_vtable kCharacteristicVTable[];
    static const sd_bus_vtable kNotifyingCharacteristicVTable[];

    static int getServiceProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
                                  void*, sd_bus_error*);
    static int getCharacteristicProperty(sd_bus*, const char*, const char*, const char*,
                                         sd_bus_message*, void*, sd_bus_error*);
    static int onReadValue(sd_bus_message*, void*, sd_bus_error*);
    static int onWriteValue(sd_bus_message*, void*, sd_bus_error*);
    static int onAcquireNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onStartNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onStopNotify(sd_bus_message*, void*, sd_bus_error*);
    static int onRegistered(sd_bus_message*, void*, sd_bus_error*);
    static int onNotifySocket(sd_event_source*, int, std::uint32_t, void*);
    static int onRequestUnanswered(sd_event_source*, std::uint64_t, void*);
    static int readOptions(sd_bus_message* m, RequestOptions& options);

    int handleRead(sd_bus_message* m, Characteristic& chr, const RequestOptions& options);
    int handleWrite(sd_bus_message* m, Characteristic& chr, Bytes value,
                    const RequestOptions& options);
    int handleAcquireNotify(sd_bus_message* m, Characteristic& chr, const RequestOptions& options);
    int startRequest(sd_bus_message* m, RequestId id, bool isRead);
    void answerError(RequestId id, const char* name, const char* message);

    void noteWriter(const Central& writer);
    void addSubscriber(Characteristic& chr, const Central& central);
    void removeSubscriber(Characteristic& chr, std::string device);
    void removeAllSubscribers(Characteristic& chr);
    // bluetoothd closed its end (or sending found it closed): ours goes too.
    void socketClosed(NotifySocket& socket);
    bool hungUp(const NotifySocket& socket) const;
    // The socket bluetoothd reads for device, if it still holds one.
    NotifySocket* socketFor(Characteristic& chr, const std::string& device);
    void emitNotifyState(const Characteristic& chr);
    Characteristic* findByPath(const std::string& path);

    BlueZContext& context_;
    std::string root_;
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<std::unique_ptr<Characteristic>> characteristics_;
    std::map<RequestId, std::unique_ptr<PendingRequest>> pending_;
    SdBusSlotPtr objectManager_;
    SdBusSlotPtr registration_;
    bool registered_ = false;
    // Work deferred to the loop checks that the application still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
