/*
 * Checks a queue whose clock moves only when a test moves it, so due times can be compared exactly
 * and no test sleeps through its delays. advance() steps the clock through due work,
 * runUntilIdle() runs what is due without moving it, and run() goes on until stop() is called.
 * Real time matters only where another thread posts work or where the queue waits for some.
 * Callbacks run on the thread that drives the queue, so the locals they change need no lock.
 */
#include "support/virtual_main_queue.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using namespace std::chrono_literals;

TEST(VirtualMainQueue, RunsWorkInOrderOfDueTimeThenOfPosting) {
    VirtualMainQueue queue;
    std::vector<std::string> order;
    auto record = [&](std::string label) {
        // The label is copied because record's argument is gone when the closure runs. queue.now()
        // is read at run time, so each entry shows the clock its work saw; std::to_string writes
        // six decimals.
        return
            [&order, label, &queue] { order.push_back(label + "@" + std::to_string(queue.now())); };
    };
    queue.schedule(2, record("c"));
    queue.schedule(1, record("b1"));
    queue.post(record("a"));
    queue.schedule(1, record("b2"));
    queue.schedule(0, record("z"));
    // A negative delay counts as zero: this runs at time 0, after "a" and "z", which were queued
    // earlier, and not ahead of them.
    queue.schedule(-5, record("negative"));

    EXPECT_EQ(queue.advance(10), 6u);
    EXPECT_EQ(order, (std::vector<std::string>{"a@0.000000", "z@0.000000", "negative@0.000000",
                                               "b1@1.000000", "b2@1.000000", "c@2.000000"}));
    EXPECT_EQ(queue.now(), 10);
}

TEST(VirtualMainQueue, AdvanceRunsOnlyWhatIsDueAndWorkScheduledOnTheWay) {
    VirtualMainQueue queue;
    std::vector<double> ticks;
    // tick reschedules itself through a reference to this variable, so the variable must outlive
    // every pending tick. Quarter steps are exact in binary, which lets the times be compared with
    // ==.
    std::function<void()> tick = [&] {
        ticks.push_back(queue.now());
        if (ticks.size() < 5)
            queue.schedule(0.25, tick);
    };
    queue.post(tick);
    bool late = false;
    queue.schedule(5, [&] { late = true; });

    queue.advance(0.75);
    EXPECT_EQ(ticks, (std::vector<double>{0, 0.25, 0.5, 0.75}));
    // The clock goes from 0.75 to 4.75. The fifth tick runs at 1.0 and schedules no more, while
    // the work due at 5 stays pending.
    queue.advance(4);
    EXPECT_EQ(ticks.size(), 5u);
    EXPECT_FALSE(late);
    EXPECT_EQ(queue.nextDueTime(), 5);
    // 4.75 + 0.25 lands exactly on 5: work due at the new time itself is run.
    queue.advance(0.25);
    EXPECT_TRUE(late);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(VirtualMainQueue, RunUntilIdleDoesNotMoveTheClock) {
    VirtualMainQueue queue;
    int ran = 0;
    queue.post([&] {
        ++ran;
        queue.post([&] { ++ran; });
    });
    // Due just after the current time, so it must stay pending. If the clock moved to reach it,
    // ran would be 102 instead of 2.
    queue.schedule(0.001, [&] { ran += 100; });
    EXPECT_EQ(queue.runUntilIdle(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(queue.now(), 0);
}

TEST(VirtualMainQueue, CancelledWorkNeverRuns) {
    VirtualMainQueue queue;
    std::vector<int> ran;
    WorkHandle first = queue.schedule(1, [&] { ran.push_back(1); });
    WorkHandle second = queue.schedule(1, [&] { ran.push_back(2); });
    // Copies of a handle refer to the same work, so cancelling the copy removes what second
    // scheduled. That leaves two of three items pending.
    WorkHandle copy = second;
    queue.schedule(2, [&] {
        ran.push_back(3);
        first.cancel();  // already ran: nothing happens
    });
    copy.cancel();
    EXPECT_EQ(queue.pendingCount(), 2u);

    queue.advance(5);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    WorkHandle empty;
    EXPECT_FALSE(empty.valid());
    empty.cancel();
}

TEST(VirtualMainQueue, DelaysTooLargeToScheduleNeverFire) {
    for (double delay : std::vector<double>{kInf, kNaN, -kNaN, 1e300, DBL_MAX}) {
        SCOPED_TRACE(delay);
        VirtualMainQueue queue;
        bool fired = false;
        WorkHandle handle = queue.schedule(delay, [&] { fired = true; });
        EXPECT_TRUE(handle.valid());
        // Such work is not kept at all, yet its handle is valid and can still be cancelled.
        EXPECT_EQ(queue.pendingCount(), 0u);
        queue.advance(1e9);
        handle.cancel();
        EXPECT_FALSE(fired);
    }
}

// Counts through a pointer, so the result can still be read after the Owner itself has been
// destroyed.
struct Owner {
    int* hits;
    void tick() { ++*hits; }
};

TEST(VirtualMainQueue, WorkOfAReleasedOwnerDoesNothing) {
    VirtualMainQueue queue;
    int hits = 0;
    auto kept = std::make_shared<Owner>(Owner{&hits});
    auto released = std::make_shared<Owner>(Owner{&hits});
    // weakly() takes a member function or a callable that receives the owner. Only kept's tick may
    // count: if the released owner's work ran as well, hits would be 12 (1 + 1 + 10).
    queue.schedule(1, weakly(std::weak_ptr<Owner>(kept), &Owner::tick));
    queue.schedule(1, weakly(std::weak_ptr<Owner>(released), &Owner::tick));
    queue.post(weakly(std::weak_ptr<Owner>(released), [](Owner& owner) { *owner.hits += 10; }));
    released.reset();

    queue.advance(2);
    EXPECT_EQ(hits, 1);
}

TEST(VirtualMainQueue, WaitsForWorkPostedByAnotherThread) {
    VirtualMainQueue queue;
    // With nothing posted, the wait ends at its timeout and reports false.
    EXPECT_FALSE(queue.waitForPosted(1ms));

    std::vector<int> seen;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) queue.post([&seen, i] { seen.push_back(i); });
    });
    // The 10s is a real-time limit. The worker only posts; the closures that fill seen run here,
    // inside runUntil, so the predicate can read its size without a lock.
    EXPECT_TRUE(queue.runUntil([&] { return seen.size() == 100; }, 10s));
    worker.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(VirtualMainQueue, RunEndsWithTheCodeGivenToStop) {
    VirtualMainQueue queue;
    double stoppedAt = -1;
    queue.schedule(3, [&] {
        stoppedAt = queue.now();
        queue.stop(7);
    });
    bool after = false;
    queue.schedule(4, [&] { after = true; });
    EXPECT_EQ(queue.run(), 7);
    EXPECT_EQ(stoppedAt, 3);
    EXPECT_FALSE(after);
    EXPECT_EQ(queue.stopCode(), 7);
}

TEST(VirtualMainQueue, RunWaitsForAStopFromAnotherThread) {
    VirtualMainQueue queue;
    std::thread worker([&] { queue.post([&] { queue.stop(5); }); });
    EXPECT_EQ(queue.run(), 5);
    worker.join();
}

TEST(VirtualMainQueue, RunGoingIdleWithoutStopIsAnError) {
    VirtualMainQueue queue;
    // Shortens the real time run() waits for a post from elsewhere before it gives up and throws.
    queue.idleLimit = 1ms;
    EXPECT_THROW(queue.run(), std::logic_error);
}

TEST(VirtualMainQueue, DeliveredSignalRunsItsHandlerOnTheQueue) {
    VirtualMainQueue queue;
    EXPECT_FALSE(queue.deliverSignal(SIGTERM));
    int handled = 0;
    queue.addSignalHandler(SIGTERM, [&] { ++handled; });
    EXPECT_TRUE(queue.hasSignalHandler(SIGTERM));
    EXPECT_FALSE(queue.hasSignalHandler(SIGINT));
    // Delivery only queues the handler, which is why handled is still 0 on the next line and 1
    // once the queue has run. Without a handler, as at the start, it reports false.
    EXPECT_TRUE(queue.deliverSignal(SIGTERM));
    EXPECT_EQ(handled, 0);
    queue.runUntilIdle();
    EXPECT_EQ(handled, 1);
}
