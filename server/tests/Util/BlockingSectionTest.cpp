#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Util/BlockingSection.h"
#include "Util/ThreadCpuClock.h"

using std::chrono::milliseconds;

namespace {

void compute(milliseconds amount)
{
    const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
    while (ThreadCpuClock::spentHere() - start < amount) {
    }
}

}  // namespace

// The CPU time inside sections, the outermost one counting, is what the bounds on
// script time leave out; what the thread computes outside them is not in it, and another
// thread reads the section under way with the time it read from the thread's clock.
TEST(BlockingSection, CountsTheCpuTimeInsideTheOutermostSectionForAnyReader)
{
    std::shared_ptr<const BlockingSection::Clock> clock;
    ThreadCpuClock cpu;
    std::atomic<int> stage{0};
    ThreadCpuClock::Duration ownCount{};
    ThreadCpuClock::Duration total{};
    std::thread worker([&] {
        const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
        clock = BlockingSection::threadClock();
        cpu = ThreadCpuClock::ofThisThread();
        compute(milliseconds(30));
        {
            const BlockingSection outer;
            {
                const BlockingSection inner;
                compute(milliseconds(40));
            }
            compute(milliseconds(40));
            stage = 1;
            while (stage != 2) {
            }
        }
        compute(milliseconds(30));
        ownCount = BlockingSection::spentInsideHere();
        total = ThreadCpuClock::spentHere() - start;
    });
    while (stage != 1)
        std::this_thread::yield();
    ThreadCpuClock::Duration now{};
    ASSERT_TRUE(cpu.read(now));
    const ThreadCpuClock::Duration underWay = clock->spentInside(now);
    EXPECT_GE(underWay, milliseconds(80));
    EXPECT_LE(underWay, now);
    stage = 2;
    worker.join();
    EXPECT_GE(ownCount, underWay);
    // What it computed outside (60 ms) is not in it.
    EXPECT_LE(ownCount, total - milliseconds(60));
}
