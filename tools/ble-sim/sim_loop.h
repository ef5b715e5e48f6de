#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluez_sdbus.h"

// Lines the simulator prints: one write per line, so they stay whole when they
// share a pipe with the child's output. Never a token or a key.
void simSay(const std::string& line);
void simFail(const std::string& line);

// The simulator's sd-event loop. Scenarios are plain sequential code that pumps
// the loop while it waits (runUntil), so bluetoothd's side keeps answering.
class SimLoop {
  public:
    SimLoop();
    ~SimLoop();
    sd_event* event() const { return event_.get(); }

    // Runs the loop until done() holds (true) or timeoutSeconds pass (false).
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    void pause(double seconds);
    double now() const;

    // The command under test, with DBUS_SYSTEM_BUS_ADDRESS set for it. SIGINT and
    // SIGTERM sent to the simulator are passed on to it.
    void spawnChild(const std::vector<std::string>& argv, const std::string& busAddress);
    bool hasChild() const { return childPid_ > 0; }
    pid_t childPid() const { return childPid_; }
    bool childRunning() const { return childPid_ > 0 && !childStatus_; }
    // Exit status, or 128 + signal number.
    std::optional<int> childStatus() const { return childStatus_; }
    void signalChild(int signo);
    bool interrupted() const { return interrupted_; }

  private:
    static int onSignal(sd_event_source*, const struct signalfd_siginfo*, void*);
    static int onChild(sd_event_source*, const siginfo_t*, void*);

    SdEventPtr event_;
    SdEventSourcePtr sigint_, sigterm_, child_;
    pid_t childPid_ = -1;
    std::optional<int> childStatus_;
    bool interrupted_ = false;
};

// A private dbus-daemon in a temporary directory, ended with the simulator.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

  private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A bus connection to address (attached to the loop).
SdBusPtr connectBus(const std::string& address, sd_event* event);
