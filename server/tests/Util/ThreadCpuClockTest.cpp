#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Util/ThreadCpuClock.h"

using std::chrono::milliseconds;

namespace {

// Spins until the calling thread has computed `amount`.
void compute(milliseconds amount)
{
    const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
    volatile unsigned sink = 0;
    while (ThreadCpuClock::spentHere() - start < amount)
        for (int i = 0; i < 10000; ++i)
            sink = sink + i;
}

}  // namespace

TEST(ThreadCpuClock, CountsWhatTheThreadComputesAndNotWhatItWaits)
{
    const ThreadCpuClock::Duration before = ThreadCpuClock::spentHere();
    std::this_thread::sleep_for(milliseconds(200));
    // A sleep spends (next to) nothing; a generous margin for a loaded machine.
    EXPECT_LT(ThreadCpuClock::spentHere() - before, milliseconds(50));
    compute(milliseconds(30));
    EXPECT_GE(ThreadCpuClock::spentHere() - before, milliseconds(30));
}

TEST(ThreadCpuClock, AnotherThreadReadsTheTimeOfTheThreadItWasTakenOn)
{
    ThreadCpuClock clock;
    ThreadCpuClock::Duration spent(-1);
    EXPECT_FALSE(clock.valid());
    EXPECT_FALSE(clock.read(spent));
    EXPECT_EQ(ThreadCpuClock::Duration(-1), spent);

    std::atomic<int> stage{0};
    std::thread worker([&] {
        clock = ThreadCpuClock::ofThisThread();
        stage = 1;
        while (stage != 2)
            std::this_thread::sleep_for(milliseconds(1));
        compute(milliseconds(40));
        stage = 3;
        while (stage != 4)
            std::this_thread::sleep_for(milliseconds(1));
    });
    while (stage != 1)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(clock.valid());
    ThreadCpuClock::Duration idle{};
    ASSERT_TRUE(clock.read(idle));
    // The reader's own time is not what it reads.
    compute(milliseconds(60));
    ThreadCpuClock::Duration still{};
    ASSERT_TRUE(clock.read(still));
    EXPECT_LT(still - idle, milliseconds(40));
    stage = 2;
    while (stage != 3)
        std::this_thread::sleep_for(milliseconds(1));
    ThreadCpuClock::Duration after{};
    ASSERT_TRUE(clock.read(after));
    EXPECT_GE(after - idle, milliseconds(40));
    stage = 4;
    worker.join();
}
