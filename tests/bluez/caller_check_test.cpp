// Only bluetoothd may call the backend's exported methods: any other client on
// the bus that finds our object paths is refused, and the peripheral logic never
// hears of it.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <signal.h>

#include <memory>
#include <string>

#include "core/constants.h"
#include "platform/bluez_sdbus.h"
#include "support/child_process.h"
#include "support/process_runner.h"
#include "support/simulators.h"

namespace {

using Bus = SdBusPtr;
using Message = SdBusMessagePtr;

// Plays an unrelated client on the simulator's private bus and checks that its calls to the
// harness's characteristics are refused. The test starts the simulator, then the harness on the
// same bus, and waits until both report the registration. It then takes the object root from the
// simulator's output, finds the owner by probing, and tells the two characteristics apart by UUID.
// Connecting yields null if any step fails, and the bus pointer releases a half-open connection.
Bus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
        return nullptr;
    }
    return bus;
}

// The unique name that exports path (found by asking each connection on the bus).
std::string exporterOf(sd_bus* bus, const std::string& path) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", &error, &reply, "") < 0) {
        sd_bus_error_free(&error);
        return {};
    }
    Message owned(reply);
    // sd-bus allocates the array and each string in it, and the caller must free both.
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply, &names) < 0)
        return {};
    std::string found;
    for (char** name = names; *name != nullptr; ++name) {
        // Only unique names, which start with a colon, are probed. After a match the loop goes on
        // just to free the remaining names.
        if (found.empty() && (*name)[0] == ':') {
            sd_bus_error probeError = SD_BUS_ERROR_NULL;
            sd_bus_message* probe = nullptr;
            // A successful GetAll for the characteristic interface shows that this connection
            // serves the path.
            if (sd_bus_call_method(bus, *name, path.c_str(), "org.freedesktop.DBus.Properties",
                                   "GetAll", &probeError, &probe, "s",
                                   "org.bluez.GattCharacteristic1") >= 0) {
                found = *name;
            }
            sd_bus_message_unref(probe);
            sd_bus_error_free(&probeError);
        }
        free(*name);
    }
    free(names);
    return found;
}

// Makes one call as the stranger and returns the D-Bus error name, "no error" if it succeeded or
// failed without a name, or "setup failed" if no message could be built.
std::string callError(sd_bus* bus, const std::string& destination, const std::string& path,
                      const char* method) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination.c_str(), path.c_str(),
                                       "org.bluez.GattCharacteristic1", method) < 0) {
        return "setup failed";
    }
    Message owned(call);
    const std::uint8_t byte = 0x7B;
    // The arguments follow each method's signature: aya{sv} for WriteValue, a{sv} for ReadValue
    // and AcquireNotify, nothing for StartNotify. A mismatch could be refused for its signature
    // rather than its sender.
    if (std::string(method) == "WriteValue")
        sd_bus_message_append_array(call, 'y', &byte, 1);
    if (std::string(method) != "StartNotify") {
        sd_bus_message_append(call, "a{sv}", 1, "device", "o",
                              "/org/bluez/hci0/dev_66_66_66_66_66_66");
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds, so 5 seconds. On failure reply stays null, which the unref
    // accepts.
    const int r = sd_bus_call(bus, call, 5 * 1000 * 1000, &error, &reply);
    sd_bus_message_unref(reply);
    // Copied into a string before the error that owns the name is freed.
    const std::string name = r < 0 && error.name ? error.name : "no error";
    sd_bus_error_free(&error);
    return name;
}

TEST(BlueZCallerCheck, MethodCallsFromAnyoneButBluetoothdAreRefused) {
    BleSimProcess sim({"--scenario", "none"});
    ASSERT_TRUE(sim.bus()) << sim.out();
    const std::string address = *sim.bus();

    ProcessOptions harnessOptions;
    // Points the harness's system bus at the simulator's, so it does not touch the machine's own.
    harnessOptions.environment["DBUS_SYSTEM_BUS_ADDRESS"] = address;
    ChildProcess harness(buildDirectory() + "/tests/bluez-echo-harness", harnessOptions);
    ASSERT_TRUE(harness.waitForLine("ADVERTISING ok")) << harness.out() << sim.out();

    // The simulator is a separate process, so its output is awaited too before it is searched
    // below.
    const auto registered =
        sim.waitForLine("ble-sim: characteristic " + KivoPindoConstants::rxUUID);
    ASSERT_TRUE(registered);
    Bus stranger = connect(address);
    ASSERT_TRUE(stranger);
    // The sim names the application root; the characteristics sit below it.
    const auto root = sim.out().find("application read back (GetManagedObjects) from ");
    ASSERT_NE(root, std::string::npos);
    const size_t start =
        root + std::string("application read back (GetManagedObjects) from ").size();
    // Takes the text from the end of the prefix to the end of that line: "... from /a/b" gives
    // "/a/b".
    const std::string appPath = sim.out().substr(start, sim.out().find('\n', start) - start);

    std::string rxPath, txPath, exporter;
    // Which of the two is RX is not assumed; the UUID decides. The exporter is searched for until
    // one is found, then reused for the next candidate.
    for (const std::string& candidate :
         {appPath + "/service0/char0", appPath + "/service0/char1"}) {
        if (exporter.empty())
            exporter = exporterOf(stranger.get(), candidate);
        char* uuid = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (!exporter.empty() && sd_bus_get_property_string(
                                     stranger.get(), exporter.c_str(), candidate.c_str(),
                                     "org.bluez.GattCharacteristic1", "UUID", &error, &uuid) >= 0) {
            (uuid == KivoPindoConstants::rxUUID ? rxPath : txPath) = candidate;
        }
        free(uuid);
        sd_bus_error_free(&error);
    }
    // Also catches a failed search or property read, since both leave the paths empty.
    ASSERT_FALSE(rxPath.empty()) << "no RX characteristic under " << appPath;
    ASSERT_FALSE(txPath.empty()) << "no TX characteristic under " << appPath;

    EXPECT_EQ(callError(stranger.get(), exporter, rxPath, "WriteValue"),
              "org.freedesktop.DBus.Error.AccessDenied");
    for (const char* method : {"ReadValue", "AcquireNotify", "StartNotify"}) {
        EXPECT_EQ(callError(stranger.get(), exporter, txPath, method),
                  "org.freedesktop.DBus.Error.AccessDenied")
            << method;
    }
    // The harness installs no handler, so the signal ends it at once; having flushed each line, it
    // loses no output.
    harness.signal(SIGTERM);
    const ProcessResult result = harness.finish();
    // centralDidSubscribe prints this word, so its absence shows that the refused notify calls did
    // not reach that callback. The search would match UNSUBSCRIBED as well.
    EXPECT_EQ(result.out.find("SUBSCRIBED"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("REFUSED_WRITE"), std::string::npos) << result.out;
    sim.stop();
}

}  // namespace
