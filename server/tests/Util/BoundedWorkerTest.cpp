#include "Util/BoundedWorker.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>

#include "Fakes/Eventually.h"
#include "Util/Graveyard.h"

namespace {

pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Calls run on the worker's one thread and pass their exceptions on; a call past its
// limit is given up on (least priority, counted in the graveyard), and the next call
// runs on a fresh thread.
TEST(BoundedWorker, RunsCallsOnItsThreadAndGivesUpOnOnePastItsLimit)
{
    BoundedWorker worker("Bounded", 1024 * 1024);
    const std::chrono::milliseconds limit(10000);
    pid_t first = 0, second = 0;
    worker.call(limit, [&first] { first = threadId(); });
    worker.call(limit, [&second] { second = threadId(); });
    EXPECT_NE(0, first);
    EXPECT_EQ(first, second);
    EXPECT_NE(threadId(), first);
    EXPECT_THROW(worker.call(limit, [] { throw std::runtime_error("broken"); }), std::runtime_error);

    auto gate = std::make_shared<Poco::Event>();
    auto stuck = std::make_shared<std::atomic<pid_t>>(0);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    const std::size_t abandoned = Graveyard::abandoned();
    EXPECT_THROW(worker.call(std::chrono::milliseconds(100),
                             [gate, stuck, held] {
                                 *stuck = threadId();
                                 gate->wait();
                             }),
                 Poco::TimeoutException);
    held.reset();
    EXPECT_EQ(abandoned + 1, Graveyard::abandoned());
    EXPECT_EQ(first, stuck->load());
    EXPECT_EQ(SCHED_IDLE, ::sched_getscheduler(stuck->load()));

    pid_t fresh = 0;
    worker.call(limit, [&fresh] { fresh = threadId(); });
    EXPECT_NE(first, fresh);
    // The thread given up on comes back and ends, and frees nothing of its call.
    gate->set();
    EXPECT_TRUE(eventually([&] { return Graveyard::abandoned() == abandoned; }));
    EXPECT_FALSE(watched.expired());
}

}  // namespace
