#include "Util/BoundedPool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>

#include "Fakes/Eventually.h"
#include "Util/Graveyard.h"
#include "Util/ThreadCpuClock.h"

namespace {

using std::chrono::milliseconds;

pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Calls run on a thread of the pool, one after another on the same idle thread, and
// pass their exceptions on; a call whose thread spent its limit computing is given up
// on (least priority, counted in the graveyard), and the next call runs on a fresh
// thread; a call that waits far past its limit spends none of it and returns.
TEST(BoundedPool, RunsCallsOnItsThreadsAndGivesUpOnOnePastItsLimit)
{
    BoundedPool pool("Bounded", 1024 * 1024, 4);
    const milliseconds lead(10000), limit(20000);
    pid_t first = 0, second = 0;
    pool.finish(pool.start(lead, limit, [&first] { first = threadId(); }));
    pool.finish(pool.start(lead, limit, [&second] { second = threadId(); }));
    EXPECT_NE(0, first);
    EXPECT_EQ(first, second);
    EXPECT_NE(threadId(), first);
    EXPECT_THROW(pool.finish(pool.start(lead, limit, [] { throw std::runtime_error("broken"); })),
                 std::runtime_error);

    auto stuck = std::make_shared<std::atomic<pid_t>>(0);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    const std::size_t abandoned = Graveyard::abandoned();
    // At the edge: a call that computes most of its limit, or waits five times it, returns.
    const milliseconds small(100);
    pool.finish(pool.start(lead, small, [] {
        const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
        while (ThreadCpuClock::spentHere() - start < milliseconds(80)) {
        }
    }));
    pool.finish(pool.start(lead, small, [] { std::this_thread::sleep_for(milliseconds(500)); }));

    auto spinning = std::make_shared<std::atomic<bool>>(true);
    BoundedPool::CallPtr call = pool.start(milliseconds(50), small, [spinning, stuck, held] {
        *stuck = threadId();
        while (spinning->load()) {
        }
    });
    EXPECT_EQ(100, BoundedPool::limitOf(call).count());
    EXPECT_FALSE(pool.wait(call, milliseconds(0)));
    try {
        pool.finish(call);
        ADD_FAILURE() << "no timeout";
    } catch (const Poco::TimeoutException& e) {
        EXPECT_EQ("Timeout: Bounded ran longer than 100 ms and is left to itself", e.displayText());
    }
    held.reset();
    EXPECT_EQ(abandoned + 1, Graveyard::abandoned());
    EXPECT_EQ(first, stuck->load());
    EXPECT_EQ(SCHED_IDLE, ::sched_getscheduler(stuck->load()));

    pid_t fresh = 0;
    pool.finish(pool.start(lead, limit, [&fresh] { fresh = threadId(); }));
    EXPECT_NE(first, fresh);
    // The thread given up on comes back and ends, and frees nothing of its call.
    *spinning = false;
    EXPECT_TRUE(eventually([&] { return Graveyard::abandoned() == abandoned; }));
    EXPECT_FALSE(watched.expired());
}

// At most maxRunning calls run within their lead: a further start waits for one of
// them to return. A call past its lead no longer counts, so calls stuck past it do not
// hold up the next ones; each still returns its result when it ends in time.
TEST(BoundedPool, RunsCallsSideBySideAndCountsLateCallsNoLonger)
{
    BoundedPool pool("Bounded", 1024 * 1024, 2);
    const milliseconds limit(60000);
    Poco::Event gate1, gate2;
    std::atomic<bool> released{false};
    auto one = pool.start(milliseconds(60000), limit, [&gate1] { gate1.wait(); });
    auto two = pool.start(milliseconds(60000), limit, [&gate2] { gate2.wait(); });
    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(100));
        released = true;
        gate1.set();
    });
    bool releasedFirst = false;
    auto three = pool.start(milliseconds(60000), limit, [] {});
    releasedFirst = released;
    opener.join();
    EXPECT_TRUE(releasedFirst);
    pool.finish(one);
    pool.finish(three);

    // `two` still runs, past a lead of a moment; so do three more, each on a thread of
    // its own, and none waits for the others.
    Poco::Event gate(false);  // lets every waiter go
    std::vector<BoundedPool::CallPtr> late;
    for (int i = 0; i < 3; ++i)
        late.push_back(pool.start(milliseconds(1), limit, [&gate] { gate.wait(); }));
    auto quick = pool.start(milliseconds(1), limit, [] {});
    pool.finish(quick);
    gate2.set();
    pool.finish(two);
    gate.set();
    for (const auto& call : late)
        pool.finish(call);
}

}  // namespace
