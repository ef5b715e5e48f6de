#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process_runner.h"

// kivo-cloud-sim as a child of the test, read up to its "READY" line (it
// throws when the simulator ends or says something else before).
class CloudSimProcess {
  public:
    explicit CloudSimProcess(const std::vector<std::string>& arguments,
                             ProcessOptions options = {});
    CloudSimProcess(const CloudSimProcess&) = delete;
    CloudSimProcess& operator=(const CloudSimProcess&) = delete;

    // "URL", "CA", "LINK": the values printed before READY; empty when absent.
    std::string field(const std::string& name) const;
    // A query item of the printed link, percent-decoded.
    std::string linkItem(const std::string& name) const;
    std::string err() const { return child_.err(); }

    struct Ending {
        std::string output;   // standard output after READY
        int exitStatus = -1;  // -1 when a signal ended it
    };
    // Sends the signal (0: none, the simulator stops by itself), then collects
    // the rest of its output and reaps it; throws when it does not end in time.
    Ending stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30));

  private:
    ChildProcess child_;
    std::map<std::string, std::string> fields_;
    std::size_t afterReady_ = 0;
};

// kivo-ble-sim holding its private bus while the test runs programs on it
// (usually with "--scenario none"). The programs reach the bus through
// DBUS_SYSTEM_BUS_ADDRESS = *bus().
class BleSimProcess {
  public:
    explicit BleSimProcess(const std::vector<std::string>& arguments, ProcessOptions options = {});
    BleSimProcess(const BleSimProcess&) = delete;
    BleSimProcess& operator=(const BleSimProcess&) = delete;

    // The bus address it announced; nullopt when it ended without one.
    const std::optional<std::string>& bus() const { return bus_; }
    std::string out() const { return child_.out(); }
    // A later line of its standard output that begins with prefix.
    std::optional<std::string> waitForLine(const std::string& prefix) {
        return child_.waitForLine(prefix);
    }
    // SIGTERM, then its output and status.
    ProcessResult stop();

  private:
    ChildProcess child_;
    std::optional<std::string> bus_;
};

// Runs command (a program and its arguments) under kivo-ble-sim, which plays
// bluetoothd and the phone as simArguments say; the simulator's result.
ProcessResult runUnderBleSim(const std::vector<std::string>& simArguments,
                             const std::vector<std::string>& command, ProcessOptions options = {});
