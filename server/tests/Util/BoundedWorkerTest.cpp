#include "Util/BoundedWorker.h"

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
    const std::size_t buried = Graveyard::threads();
    EXPECT_THROW(worker.call(std::chrono::milliseconds(100),
                             [gate, stuck] {
                                 *stuck = threadId();
                                 gate->wait();
                             }),
                 Poco::TimeoutException);
    EXPECT_EQ(buried + 1, Graveyard::threads());
    EXPECT_EQ(first, stuck->load());
    errno = 0;
    EXPECT_EQ(19, ::getpriority(PRIO_PROCESS, static_cast<id_t>(stuck->load())));

    pid_t fresh = 0;
    worker.call(limit, [&fresh] { fresh = threadId(); });
    EXPECT_NE(first, fresh);
    gate->set();
}

}  // namespace
