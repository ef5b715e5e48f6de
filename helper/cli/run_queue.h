#pragma once

#include <memory>

#include "core/main_queue.h"
#include "platform/sd_event_main_queue.h"

namespace KivoSeltraPairCLI {

// The main queue of one run. Whatever ends the run stops it with the run's
// status; the first status stands, and nothing more of the run happens after
// it, not even work already waiting in the queue. Signal handlers still run.
class KivoRunQueue final : public MainQueue {
  public:
    KivoRunQueue() = default;
    KivoRunQueue(const KivoRunQueue&) = delete;
    KivoRunQueue& operator=(const KivoRunQueue&) = delete;

    void post(std::function<void()> work) override;
    WorkHandle schedule(double delaySeconds, std::function<void()> work) override;
    double now() const override { return loop_.now(); }
    void addSignalHandler(int signo, std::function<void()> handler) override {
        loop_.addSignalHandler(signo, std::move(handler));
    }
    int run() override { return loop_.run(); }
    void stop(int code) override;

    bool ended() const { return *ended_; }
    SdEventMainQueue& loop() { return loop_; }

  private:
    SdEventMainQueue loop_;
    // Shared with the work handed to the loop; read and set on the main thread only.
    std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

}  // namespace KivoSeltraPairCLI
