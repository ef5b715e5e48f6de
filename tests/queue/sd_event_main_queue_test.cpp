/*
 * Runs the sd-event backed queue against the real clock, real threads and real signals. A typical
 * test arms a guard timer, queues its work, then blocks in run() until a callback calls stop(),
 * whose code becomes the return value of run(). Since callbacks run on the thread inside run(),
 * most state they fill is plain local data read after run() returns, with no lock. The signal
 * tests also depend on lifetime, because a queue gives up its signal handling when it is
 * destroyed.
 */
#include "platform/sd_event_main_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Real timers of a few milliseconds: these tests check order and firing, never
// durations. A guard ends a run that would otherwise hang.
constexpr int kGuardCode = 99;

static void addGuard(SdEventMainQueue& queue) {
    // The delay is in seconds. A test that never reaches its own stop() gets 99 from run() after
    // ten seconds and fails its comparison instead of hanging.
    queue.schedule(10, [&queue] { queue.stop(kGuardCode); });
}

TEST(SdEventMainQueue, TimersFireInOrderOfTheirDelay) {
    SdEventMainQueue queue;
    addGuard(queue);
    std::vector<std::string> order;
    // Gaps far wider than the time it takes to schedule, even on a loaded machine.
    queue.schedule(0.060, [&] { order.push_back("c"); });
    queue.schedule(0.020, [&] { order.push_back("a"); });
    queue.schedule(0.040, [&] { order.push_back("b"); });
    queue.schedule(0.080, [&] { queue.stop(3); });
    EXPECT_EQ(queue.run(), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SdEventMainQueue, CancelledTimerDoesNotFire) {
    SdEventMainQueue queue;
    addGuard(queue);
    bool fired = false;
    WorkHandle handle = queue.schedule(0.001, [&] { fired = true; });
    handle.cancel();
    queue.schedule(0.003, [&] { queue.stop(0); });
    EXPECT_EQ(queue.run(), 0);
    EXPECT_FALSE(fired);
}

TEST(SdEventMainQueue, DelaysTooLargeToScheduleNeverFire) {
    SdEventMainQueue queue;
    addGuard(queue);
    bool fired = false;
    // 1e13 seconds is 1e19 microseconds: above the signed 64-bit maximum of about 9.2e18, yet
    // below the unsigned one of about 1.8e19. It probes the edge that the far larger values jump
    // over.
    for (double delay : std::vector<double>{kInf, kNaN, 1e300, DBL_MAX, 1e13}) {
        WorkHandle handle = queue.schedule(delay, [&] { fired = true; });
        EXPECT_TRUE(handle.valid());
        if (delay == 1e13)
            continue;
        // Reached for every delay but 1e13, so both a cancelled handle and one dropped without
        // cancelling are covered.
        handle.cancel();
    }
    queue.schedule(0.002, [&] { queue.stop(4); });
    EXPECT_EQ(queue.run(), 4);
    EXPECT_FALSE(fired);
}

TEST(SdEventMainQueue, WorkHandedOverFromAnotherThreadRunsOnTheLoopInOrder) {
    SdEventMainQueue queue;
    addGuard(queue);
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> seen;
    bool allOnLoop = true;
    queue.post([&] { seen.push_back(-1); });  // before run(): runs once the loop starts
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) {
            // i is captured by value because the worker's loop has moved on, or ended, by the time
            // the closure runs. seen needs no lock as long as closures run on the loop thread,
            // which the next line checks.
            queue.post([&, i] {
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                seen.push_back(i);
            });
        }
        queue.post([&] { queue.stop(6); });
    });
    EXPECT_EQ(queue.run(), 6);
    worker.join();
    // One entry from the early post plus 1000 from the worker. The -1 takes index 0, so value i
    // sits at index i + 1.
    ASSERT_EQ(seen.size(), 1001u);
    EXPECT_EQ(seen[0], -1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i + 1], i);
    EXPECT_TRUE(allOnLoop);
}

TEST(SdEventMainQueue, SignalRunsItsHandlerOnTheLoopWhicheverThreadItHits) {
    struct sigaction before {};
    // A null new action only reads the current one, giving the state to compare with once the
    // queue in the inner scope is gone.
    sigaction(SIGUSR1, nullptr, &before);
    {
        SdEventMainQueue queue;
        addGuard(queue);
        const auto loopThread = std::this_thread::get_id();
        bool onLoop = false;
        int handled = 0;
        queue.addSignalHandler(SIGUSR1, [&] {
            onLoop = std::this_thread::get_id() == loopThread;
            if (++handled == 2)
                queue.stop(8);
        });
        std::thread worker;
        // The thread is started from inside the loop, so worker is joinable only after run() has
        // handled this timer. Stopping at the second delivery means both the loop's signal and the
        // worker's must arrive.
        queue.schedule(0.001, [&] {
            raise(SIGUSR1);  // lands on the loop's own thread
            worker = std::thread([] { pthread_kill(pthread_self(), SIGUSR1); });
        });
        EXPECT_EQ(queue.run(), 8);
        worker.join();
        EXPECT_TRUE(onLoop);
    }
    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SdEventMainQueue, OnlyOneQueueAtATimeOwnsSignals) {
    // second must outlive first: it is refused while first owns the signals, and succeeds with the
    // same call once the inner scope has destroyed first.
    SdEventMainQueue second;
    {
        SdEventMainQueue first;
        first.addSignalHandler(SIGUSR2, [] {});
        EXPECT_THROW(second.addSignalHandler(SIGUSR2, [] {}), std::logic_error);
    }
    addGuard(second);
    second.addSignalHandler(SIGUSR2, [&] { second.stop(2); });
    second.post([] { raise(SIGUSR2); });
    EXPECT_EQ(second.run(), 2);
}

TEST(SdEventMainQueue, WorkThatThrowsEndsTheRunWithItsException) {
    SdEventMainQueue queue;
    addGuard(queue);
    bool later = false;
    queue.post([] { throw std::runtime_error("boom"); });
    // Queued behind the throwing closure. If run() swallowed the exception and carried on, this
    // would set later.
    queue.post([&] { later = true; });
    EXPECT_THROW(queue.run(), std::runtime_error);
    EXPECT_FALSE(later);
}

TEST(SdEventMainQueue, ClockIsMonotonic) {
    SdEventMainQueue queue;
    double first = queue.now();
    double second = queue.now();
    EXPECT_GT(first, 0);
    EXPECT_GE(second, first);
    EXPECT_NE(queue.event(), nullptr);
}
