#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/main_queue.h"

// A main queue on a fake clock for tests. The clock starts at 0 and moves only
// through advance(); work runs in order of due time, then of posting. post() may
// be called from any thread (a worker finishing an HTTP request); everything else
// belongs to the test's thread.
class VirtualMainQueue final : public MainQueue {
  public:
    VirtualMainQueue() = default;
    VirtualMainQueue(const VirtualMainQueue&) = delete;
    VirtualMainQueue& operator=(const VirtualMainQueue&) = delete;

    void post(std::function<void()> work) override;
    // Infinite, NaN and absurdly large delays never fire; negative ones mean now.
    WorkHandle schedule(double delaySeconds, std::function<void()> work) override;
    double now() const override;
    void addSignalHandler(int signo, std::function<void()> handler) override;
    // Runs work in virtual time (jumping the clock to the next timer when nothing
    // is due) until stop(). When nothing is left at all it waits for work from
    // other threads, and throws std::logic_error after idleLimit of real time.
    int run() override;
    void stop(int code) override;

    // Runs everything due up to now + seconds, moving the clock to each item's due
    // time, then leaves the clock at now + seconds. Returns the number of items run.
    std::size_t advance(double seconds);
    std::size_t runFor(double seconds) { return advance(seconds); }
    // Runs everything due now, including work that this work posts, without moving
    // the clock.
    std::size_t runUntilIdle();
    // Blocks the calling (test) thread until work is due now or realTimeout has
    // passed; true when work is waiting. For completions posted by other threads.
    bool waitForPosted(std::chrono::milliseconds realTimeout);
    // Waits for and runs posted work until done() holds; false on realTimeout.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout);

    // Items waiting (due or not), cancelled ones excluded.
    std::size_t pendingCount() const;
    std::optional<double> nextDueTime() const;

    // Simulates the arrival of a signal: posts its handler. False when none was added.
    bool deliverSignal(int signo);
    bool hasSignalHandler(int signo) const;
    std::optional<int> stopCode() const { return stopCode_; }

    std::chrono::milliseconds idleLimit{5000};

  private:
    struct Item {
        std::function<void()> work;
        std::shared_ptr<bool> cancelled;
    };
    using Key = std::pair<double, std::uint64_t>;  // due time, then order of arrival

    std::optional<std::pair<Key, Item>> takeNext(double until);
    std::optional<double> nextDueLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::map<Key, Item> items_;
    std::uint64_t nextSeq_ = 0;
    double now_ = 0;
    std::map<int, std::function<void()>> signalHandlers_;
    std::optional<int> stopCode_;
    bool stopRequested_ = false;
};
