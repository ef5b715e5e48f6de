/*
 * Keeps work in a map ordered by due time and then by a running number, and runs it on the calling
 * thread while moving a fake clock. advance() and run() both draw from takeNext(), which removes
 * an entry under the lock and hands it over, so the work runs with the lock free and can post or
 * schedule more. A post() from another thread wakes the waits in run() and waitForPosted().
 */
#include "support/virtual_main_queue.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Far beyond any test's horizon; anything later is treated as never.
constexpr double kLatestDelay = 1e12;

}  // namespace

void VirtualMainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // The null flag marks work that cannot be cancelled.
        items_.emplace(Key{now_, nextSeq_++}, Item{std::move(work), nullptr});
    }
    posted_.notify_all();
}

WorkHandle VirtualMainQueue::schedule(double delaySeconds, std::function<void()> work) {
    auto cancelled = std::make_shared<bool>(false);
    // The negated comparison also catches NaN. The caller gets a usable handle, but nothing is
    // queued.
    if (!(delaySeconds < kLatestDelay))
        return WorkHandle(cancelled);
    std::lock_guard lock(mutex_);
    double due = now_ + std::max(delaySeconds, 0.0);
    items_.emplace(Key{due, nextSeq_++}, Item{std::move(work), cancelled});
    return WorkHandle(cancelled);
}

double VirtualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualMainQueue::addSignalHandler(int signo, std::function<void()> handler) {
    signalHandlers_[signo] = std::move(handler);
}

bool VirtualMainQueue::deliverSignal(int signo) {
    auto it = signalHandlers_.find(signo);
    if (it == signalHandlers_.end())
        return false;
    // The handler is copied, so the signal can be delivered again.
    post(it->second);
    return true;
}

bool VirtualMainQueue::hasSignalHandler(int signo) const {
    return signalHandlers_.count(signo) != 0;
}

void VirtualMainQueue::stop(int code) {
    stopCode_ = code;
    stopRequested_ = true;
}

std::optional<std::pair<VirtualMainQueue::Key, VirtualMainQueue::Item>> VirtualMainQueue::takeNext(
    double until) {
    std::lock_guard lock(mutex_);
    while (!items_.empty()) {
        auto it = items_.begin();
        if (it->first.first > until)
            return std::nullopt;
        auto entry = std::make_pair(it->first, std::move(it->second));
        items_.erase(it);
        // Cancelled work is discarded here without moving the clock to its due time.
        if (entry.second.cancelled && *entry.second.cancelled)
            continue;
        now_ = std::max(now_, entry.first.first);
        return entry;
    }
    return std::nullopt;
}

std::size_t VirtualMainQueue::advance(double seconds) {
    if (!(seconds > 0))
        seconds = 0;  // NaN included
    // Fixed before any work runs. With advance(10) from 0, an item due at 3 that schedules another
    // 4 seconds later sees it run at 7 in the same call; one 8 seconds later, due at 11, stays
    // queued.
    double target = now() + seconds;
    std::size_t count = 0;
    while (auto next = takeNext(target)) {
        next->second.work();
        ++count;
    }
    std::lock_guard lock(mutex_);
    // Work may itself have advanced the clock past target, and time must not go back.
    now_ = std::max(now_, target);
    return count;
}

std::size_t VirtualMainQueue::runUntilIdle() {
    return advance(0);
}

// The caller holds mutex_, which is not recursive.
std::optional<double> VirtualMainQueue::nextDueLocked() const {
    for (const auto& [key, item] : items_) {
        if (!item.cancelled || !*item.cancelled)
            return key.first;
    }
    return std::nullopt;
}

bool VirtualMainQueue::waitForPosted(std::chrono::milliseconds realTimeout) {
    std::unique_lock lock(mutex_);
    // Real time passes here but the fake clock stands still, so a timer due later does not end the
    // wait.
    return posted_.wait_for(lock, realTimeout, [this] {
        auto due = nextDueLocked();
        return due && *due <= now_;
    });
}

bool VirtualMainQueue::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds realTimeout) {
    auto deadline = std::chrono::steady_clock::now() + realTimeout;
    runUntilIdle();
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The condition may have come true by the time the wait gave up, so it is asked once more.
        if (left.count() <= 0 || !waitForPosted(left))
            return done();
        runUntilIdle();
    }
    return true;
}

std::size_t VirtualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, item] : items_) {
        if (!item.cancelled || !*item.cancelled)
            ++count;
    }
    return count;
}

std::optional<double> VirtualMainQueue::nextDueTime() const {
    std::lock_guard lock(mutex_);
    return nextDueLocked();
}

int VirtualMainQueue::run() {
    stopRequested_ = false;
    while (!stopRequested_) {
        if (auto next = takeNext(INFINITY)) {
            next->second.work();
            continue;
        }
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so work posted since takeNext() came back
        // empty is not missed.
        bool woke =
            posted_.wait_for(lock, idleLimit, [this] { return nextDueLocked().has_value(); });
        if (!woke)
            throw std::logic_error("VirtualMainQueue::run went idle without stop()");
    }
    return stopCode_.value_or(0);
}
