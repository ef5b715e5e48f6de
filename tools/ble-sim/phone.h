#pragma once

#include <deque>
#include <optional>
#include <string>

#include "fake_bluez.h"
#include "phone_protocol.h"
#include "sim_loop.h"

// One phone as bluetoothd presents it to the GATT server: a Device1 object,
// writes to RX (WriteValue with its device path and MTU), and notifications
// from TX that bluetoothd passes on (from the AcquireNotify socket, or from a
// change of Value).
class Phone {
  public:
    struct Options {
        int mtu = 185;
        bool writeWithoutResponse = false;  // ATT write commands instead of requests
        bool forceStartNotify = false;      // as bluetoothd does without NotifyAcquired
        bool bonded = false;                // Paired and Bonded: bluetoothd keeps its CCC
        bool paired = false;                // Paired without a bond: bluetoothd keeps nothing
    };

    // What the phone sees of a write.
    struct WriteResult {
        bool ok = false;
        std::string error;  // D-Bus error name, or "timeout"
    };

    Phone(SimLoop& loop, sd_bus* bus, FakeBlueZ& bluez, int number, Options options);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    const std::string& path() const { return path_; }
    const Options& options() const { return options_; }
    // Connects, or comes back after a disconnect.
    void connect();
    void disconnect();

    // Writes the CCC: notifications on (true once bluetoothd passes them on),
    // or off.
    bool subscribe();
    void unsubscribe();
    // On, off and on again before bluetoothd had the application's answer.
    bool subscribeTwiceInARow();

    // offset is sent only when not zero, as bluetoothd does.
    WriteResult writeValue(const SimPhone::Bytes& value, int offset = 0);
    WriteResult writeMessage(const SimPhone::Bytes& message);
    std::optional<SimPhone::Bytes> readTX(int offset = 0, std::string* error = nullptr);

    // The next reassembled notification message.
    std::optional<SimPhone::Bytes> nextMessage(double timeoutSeconds);
    const SimPhone::Bytes& lastNotification() const { return lastValue_; }
    int notificationsReceived() const { return received_; }
    // Notifications since the last connect that came from a socket / from Value.
    int viaSocket() const { return viaSocket_; }
    int viaValue() const { return viaValue_; }

    // The link stops taking notifications (bluetoothd's queue is full).
    void stall();
    // Values waiting, taken in now; returns how many.
    int drainStalled();
    void resume();

  private:
    bool awaitNotifications();
    int appendOptions(sd_bus_message* m, int offset);
    void takeValue(const SimPhone::Bytes& value, const char* via);
    const FakeBlueZ::Characteristic* characteristic(const std::string& uuid) const;

    SimLoop& loop_;
    sd_bus* bus_;
    FakeBlueZ& bluez_;
    int number_;
    Options options_;
    std::string path_;
    bool connected_ = false;
    SimPhone::Assembler assembler_;
    std::deque<SimPhone::Bytes> messages_;
    SimPhone::Bytes lastValue_;
    int received_ = 0;
    int viaSocket_ = 0;
    int viaValue_ = 0;
};

// The GATT layout the phone expects.
namespace SimUUIDs {
inline const std::string service = "7fdd3d1c-38ea-46cf-8b46-314ecf5f240c";
inline const std::string rx = "4d593029-28a2-4a6e-a1f0-3c2d5e8f9b01";
inline const std::string tx = "d75dc4ca-7b2b-4e9c-8f0a-1d2e3f4a5b6c";
}  // namespace SimUUIDs
