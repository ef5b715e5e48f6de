// The queue of one run: the first status given to stop() is the run's, and
// nothing of the run happens after it, not even work already waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_queue.h"

namespace {

using KivoSeltraPairCLI::KivoRunQueue;

TEST(RunQueue, WorkWaitingBehindTheEndDoesNotRun) {
    KivoRunQueue queue;
    std::vector<std::string> ran;
    // One batch: the end comes in its middle.
    queue.post([&] { ran.push_back("before"); });
    queue.post([&] {
        ran.push_back("end");
        queue.schedule(0, [&] { ran.push_back("timer"); });
        queue.stop(3);
    });
    queue.post([&] {
        ran.push_back("after");
        queue.stop(1);
    });
    EXPECT_EQ(queue.run(), 3);
    EXPECT_TRUE(queue.ended());
    EXPECT_EQ(ran, (std::vector<std::string>{"before", "end"}));
}

TEST(RunQueue, TheFirstStatusStands) {
    KivoRunQueue queue;
    queue.post([&] {
        queue.stop(0);
        queue.stop(1);
    });
    EXPECT_EQ(queue.run(), 0);
}

TEST(RunQueue, WorkRunsUntilTheEnd) {
    KivoRunQueue queue;
    int count = 0;
    queue.schedule(0.001, [&] {
        ++count;
        queue.post([&] {
            ++count;
            queue.stop(7);
        });
    });
    EXPECT_FALSE(queue.ended());
    EXPECT_EQ(queue.run(), 7);
    EXPECT_EQ(count, 2);
}

}  // namespace
