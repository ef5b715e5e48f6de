#pragma once

#include <memory>

#include "core/main_queue.h"

struct sd_event;

// The helper's main queue on an sd-event loop.
//
// Create it and run it on the main thread; only post() may be called from other
// threads. Signals given to addSignalHandler are caught by a process-wide handler
// that only wakes the loop, so the handler itself runs on the queue whichever
// thread the signal hit; until then a signal keeps its default action. At most
// one queue at a time may own signal handlers; its destructor restores the
// previous dispositions.
class SdEventMainQueue final : public MainQueue {
  public:
    SdEventMainQueue();
    ~SdEventMainQueue() override;
    SdEventMainQueue(const SdEventMainQueue&) = delete;
    SdEventMainQueue& operator=(const SdEventMainQueue&) = delete;

    void post(std::function<void()> work) override;
    WorkHandle schedule(double delaySeconds, std::function<void()> work) override;
    double now() const override;
    // One handler per signal; a second call for the same signal replaces it.
    void addSignalHandler(int signo, std::function<void()> handler) override;
    // Runs the loop until stop(); call it once. Work that throws ends the loop and
    // its exception leaves run().
    int run() override;
    void stop(int code) override;

    // The loop itself, for the BlueZ backend's sources (sd_bus_attach_event).
    sd_event* event() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
