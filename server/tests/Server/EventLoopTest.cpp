#include "Server/EventLoop.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/UUIDGenerator.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Libs/ScriptGuard.h"
#include "Server/EventHandler.h"
#include "Util/ThreadCpuClock.h"
#include "Util/ThreadCpuFloor.h"

namespace {

const std::chrono::milliseconds kLimit(5000);

using Flag = std::shared_ptr<std::atomic<bool>>;

Flag newFlag()
{
    return std::make_shared<std::atomic<bool>>(false);
}

// Computes on the calling thread until `released` is set: what the watchdog counts.
// Shared, since a thread given up on may still run it after the test.
void computeUntil(const Flag& released)
{
    while (!released->load()) {
    }
}

// Computes until the calling thread has spent `amount` of CPU time.
void compute(std::chrono::milliseconds amount)
{
    const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
    while (ThreadCpuClock::spentHere() - start < amount) {
    }
}

// A handler that runs a function in place of an instance operation.
class FunctionHandler : public EventHandler
{
public:
    explicit FunctionHandler(std::function<void()> body, const AgentRequest& request = AgentRequest())
        : EventHandler(nullptr, request), _body(std::move(body))
    {
    }
    void handle() override { _body(); }

private:
    std::function<void()> _body;
};

class EventLoopTest : public ::testing::Test
{
protected:
    ~EventLoopTest() override { loop.stop(kLimit); }

    Poco::UUID newId() { return Poco::UUIDGenerator::defaultGenerator().create(); }

    // Queues a handler that notes `name` and the thread it ran on.
    void note(const Poco::UUID& id, const std::string& name, std::function<void()> also = {})
    {
        loop.enqueue(id, new FunctionHandler([this, name, also] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(name);
                Poco::Thread* thread = Poco::Thread::current();
                threads.push_back(thread ? thread->getName() : "");
            }
            if (also)
                also();
        }));
    }

    // Returns once everything queued before has run.
    void drain()
    {
        Poco::Event done;
        loop.enqueue(newId(), new FunctionHandler([&done] { done.set(); }));
        ASSERT_TRUE(done.tryWait(5000));
    }

    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }

    EventLoop loop;
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::string> threads;
};

TEST_F(EventLoopTest, RunsHandlersOfAllInstancesInQueueOrderOnItsThreadAndSurvivesFailures)
{
    LogCapture log("EventLoop");
    loop.start();
    const Poco::UUID a = newId(), b = newId();
    note(a, "a1");
    note(b, "b1", [] { throw Poco::IOException("broken pipe"); });
    note(a, "a2", [] { throw std::runtime_error("plain"); });
    loop.enqueue(b, new AgentFocusHandler(nullptr, AgentRequest()));  // no instance
    note(b, "b2");
    drain();

    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2", "b2"}), names());
    for (const std::string& thread : threads)
        EXPECT_EQ("EventLoop", thread);
    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(3u, errors.size());
    EXPECT_EQ("I/O error: broken pipe", errors[0]);
    EXPECT_EQ("plain", errors[1]);
    EXPECT_NE(std::string::npos, errors[2].find("Null pointer"));
    EXPECT_EQ(0, loop.pending(a));
    EXPECT_EQ(0, loop.pending(b));
}

TEST_F(EventLoopTest, StoppedInstanceRunsWhatWasQueuedAndRefusesTheRest)
{
    LogCapture log("EventLoop");
    Poco::Event gate;
    loop.start();
    const Poco::UUID blocker = newId(), id = newId();
    note(blocker, "gate", [&gate] { gate.wait(); });
    note(id, "blur");
    note(id, "destroy");
    loop.stopInstance(id);
    note(id, "late");
    EXPECT_EQ(2, loop.pending(id));

    bool waited = false;
    std::thread waiter([&] {
        waited = loop.waitInstance(id, kLimit);
        EXPECT_EQ((std::vector<std::string>{"gate", "blur", "destroy"}), names());
    });
    gate.set();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(0, loop.pending(id));
    const auto texts = log.channel().texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "cant' enqueue event handler for stopped " + id.toString()),
              texts.end());
}

TEST_F(EventLoopTest, WaitAndStopReturnAtOnceWithoutARunningThread)
{
    LogCapture log("EventLoop");
    const Poco::UUID id = newId();
    note(id, "queued");
    EXPECT_TRUE(loop.waitInstance(id, kLimit));
    EXPECT_TRUE(loop.stop(kLimit));
    EXPECT_TRUE(loop.waitInstance(newId(), kLimit));
    EXPECT_TRUE(names().empty());
    // The stop of a loop that did not run leaves no end mark: this start keeps running.
    loop.start();
    drain();
    note(id, "after");
    drain();
    EXPECT_EQ((std::vector<std::string>{"queued", "after"}), names());
    EXPECT_TRUE(loop.isRunning());
}

TEST_F(EventLoopTest, StopRunsEverythingQueuedThenEndsAndStartsAgain)
{
    LogCapture log("EventLoop");
    loop.start();
    const Poco::UUID id = newId();
    for (int i = 0; i < 100; ++i)
        note(id, std::to_string(i));
    EXPECT_TRUE(loop.stop(kLimit));
    EXPECT_EQ(100u, names().size());
    EXPECT_FALSE(loop.isRunning());
    EXPECT_EQ("event loop stopped", log.channel().texts().back());

    loop.start();
    note(id, "again");
    drain();
    EXPECT_EQ("again", names().back());
}

TEST_F(EventLoopTest, RefusesToWaitForOrStopItselfFromItsOwnThread)
{
    loop.start();
    const Poco::UUID id = newId();
    int refused = 0;
    note(id, "self", [&] {
        try {
            loop.waitInstance(id, kLimit);
        } catch (const Poco::IllegalStateException&) {
            ++refused;
        }
        try {
            loop.stop(kLimit);
        } catch (const Poco::IllegalStateException&) {
            ++refused;
        }
    });
    drain();
    EXPECT_EQ(2, refused);
    EXPECT_TRUE(loop.isRunning());
}

// A wait that runs out while a handler of the id is pending says so before it waits,
// however short the wait.
TEST_F(EventLoopTest, WaitForABusyInstanceLogsBeforeWaitingAndEndsAtItsLimit)
{
    LogCapture log("EventLoop");
    Poco::Event gate;
    loop.start();
    const Poco::UUID id = newId();
    note(id, "busy", [&gate] { gate.wait(); });

    EXPECT_FALSE(loop.waitInstance(id, std::chrono::milliseconds(50)));
    const auto texts = log.channel().texts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "waiting for event loop to empty for " + id.toString() + "..."));
    gate.set();
    EXPECT_TRUE(loop.waitInstance(id, kLimit));
}

// The stuck handler keeps its thread; everything queued behind it runs on a new
// thread, and the stuck thread, once free, runs nothing more. Given up on for what it
// computes (with the watchdog and without it: its thread could not start, and the stop
// looks itself), or, waiting, once the stop's patience is out.
TEST_F(EventLoopTest, StopGivesUpOnlyOnAStuckHandlerAndRunsTheRestOnANewThread)
{
    LogCapture log("EventLoop");
    const struct
    {
        bool watchdog;
        bool computes;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.watchdog ? "watchdog" : "no watchdog") + (c.computes ? ", computes" : ", waits"));
        log.channel().clear();
        ran.clear();
        threads.clear();
        loop.refuseWatchdog(!c.watchdog);
        const Flag released = newFlag();
        auto gate = std::make_shared<Poco::Event>();
        auto returned = std::make_shared<Poco::Event>();
        loop.start();
        const Poco::UUID stuck = newId(), other = newId();
        const bool computes = c.computes;
        note(stuck, "stuck", [released, gate, returned, computes] {
            if (computes)
                computeUntil(released);
            else
                gate->wait();
            returned->set();
        });
        note(other, "behind");
        ASSERT_TRUE(eventually([&] { return names().size() == 1; }));

        // A waiting handler spends nothing: only the patience ends it.
        if (c.computes)
            EXPECT_FALSE(loop.stop(std::chrono::milliseconds(100)));
        else
            EXPECT_FALSE(loop.stop(std::chrono::milliseconds(100), std::chrono::milliseconds(300)));
        EXPECT_FALSE(loop.isRunning());
        std::vector<std::string> errors;
        for (const std::string& line : log.channel().texts(Poco::Message::PRIO_ERROR))
            if (line.find("gave up on the event loop") != std::string::npos)
                errors.push_back(line);
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find(stuck.toString())) << errors[0];
        EXPECT_EQ(0, loop.pending(other));
        EXPECT_EQ(0, loop.pending(stuck));

        loop.start();
        note(other, "after");
        drain();
        *released = true;
        gate->set();
        ASSERT_TRUE(returned->tryWait(5000));
        note(other, "last");
        drain();
        EXPECT_TRUE(loop.stop(kLimit));
        EXPECT_EQ((std::vector<std::string>{"stuck", "behind", "after", "last"}), names());
        EXPECT_EQ("EventLoop", threads[1]);
    }
}

// Outside any stop, a handler that computes past the handler limit is given up on: the
// other instances' handlers run on in order on a new thread, the stuck instance's are
// held for the listener, never run (with those queued until it takes them), and it is
// refused from then on; its thread gets the least priority, and the listener names it
// in the one error line.
TEST_F(EventLoopTest, WatchdogGivesUpOnAHandlerPastItsLimitAndServesTheOthersOnANewThread)
{
    LogCapture log("EventLoop");
    std::mutex toldMutex;
    std::vector<Poco::UUID> told;  // guarded by toldMutex
    std::vector<Poco::SharedPtr<EventHandler>> leftOver;  // guarded by toldMutex
    Poco::UUID stuck;
    loop.setGiveUpListener([&](const Poco::UUID& id) {
        // What reaches the loop before its owner has forgotten the instance is held too.
        note(stuck, "in between");
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(id);
        leftOver = loop.takeLeftOver(id);
        return std::string("stuck remote");
    });
    loop.setHandlerLimit(std::chrono::milliseconds(200));
    const Flag released = newFlag();
    auto threadId = std::make_shared<std::atomic<pid_t>>(0);
    loop.start();
    stuck = newId();
    const Poco::UUID other = newId();
    note(stuck, "stuck", [released, threadId] {
        *threadId = static_cast<pid_t>(::syscall(SYS_gettid));
        computeUntil(released);
    });
    note(other, "b1");
    note(stuck, "left 1");
    note(other, "b2");
    note(stuck, "left 2");

    ASSERT_TRUE(eventually([&] { return names().size() == 3; }));
    drain();
    EXPECT_EQ((std::vector<std::string>{"stuck", "b1", "b2"}), names());
    EXPECT_EQ("EventLoop", threads[1]);
    // The new thread may serve before the watchdog has told the listener and logged.
    ASSERT_TRUE(eventually([&] { return !log.channel().texts(Poco::Message::PRIO_ERROR).empty(); }));
    {
        std::lock_guard<std::mutex> lock(toldMutex);
        EXPECT_EQ(std::vector<Poco::UUID>{stuck}, told);
    }
    errno = 0;
    EXPECT_EQ(19, ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId->load())));
    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(stuck.toString() + " (stuck remote) has run for ")) << errors[0];

    note(stuck, "refused");
    note(other, "b3");
    drain();
    *released = true;
    EXPECT_TRUE(loop.stop(kLimit));
    EXPECT_EQ((std::vector<std::string>{"stuck", "b1", "b2", "b3"}), names());
    EXPECT_EQ(0, loop.pending(stuck));
    EXPECT_TRUE(loop.takeLeftOver(stuck).empty());
    std::lock_guard<std::mutex> lock(toldMutex);
    for (Poco::SharedPtr<EventHandler>& handler : leftOver)
        handler->handle();
    EXPECT_EQ((std::vector<std::string>{"stuck", "b1", "b2", "b3", "left 1", "left 2", "in between"}), names());
}

// The watchdog counts the CPU time of the loop's thread: a handler that waits far past
// the limit and computes just under it runs to its end, its instance stopped meanwhile
// or not, and the next handler runs on the same thread.
TEST_F(EventLoopTest, AHandlerThatWaitsPastTheLimitAndComputesUnderItIsNeverGivenUpOn)
{
    LogCapture log("EventLoop");
    const std::chrono::milliseconds limit(300);
    loop.setHandlerLimit(limit);
    loop.start();
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped while it waits" : "running");
        const Poco::UUID id = newId();
        auto waiting = std::make_shared<Poco::Event>();
        note(id, "waits", [waiting, limit] {
            compute(limit / 3);
            waiting->set();
            std::this_thread::sleep_for(limit * 4);
            compute(limit / 3);
        });
        note(id, "next");
        ASSERT_TRUE(waiting->tryWait(5000));
        if (stopped)
            loop.stopInstance(id);
        EXPECT_TRUE(loop.waitInstance(id, std::chrono::seconds(30)));
    }
    EXPECT_EQ((std::vector<std::string>{"waits", "next", "waits", "next"}), names());
    for (const std::string& thread : threads)
        EXPECT_EQ("EventLoop", thread);
    EXPECT_TRUE(log.channel().texts(Poco::Message::PRIO_ERROR).empty());
    EXPECT_TRUE(loop.stop(kLimit));
}

// A restart runs a new thread on the loop, which starts from its own clock: the floor of
// the thread before (which had computed far more) is never its own, so a runaway script in
// its first handler gets its whole budget, no more, and ends with the guard's error. The
// second start has no watchdog, whose tick would otherwise mend the floor in time.
TEST_F(EventLoopTest, ALoopThreadThatTakesOverStartsFromItsOwnClock)
{
    LogCapture log("EventLoop");
    const std::chrono::milliseconds before(800);
    const std::int64_t budgetMs = 200;
    loop.start();
    Poco::Event noted;
    loop.enqueue(newId(), new FunctionHandler([&] {
        compute(before);
        // The watchdog's tick notes the time computed.
        ThreadCpuClock::Duration floor{};
        if (eventually([&] { return ThreadCpuFloor::readHere(floor) && floor >= before; }))
            noted.set();
    }));
    ASSERT_TRUE(noted.tryWait(10000));
    ASSERT_TRUE(loop.stop(kLimit));

    loop.refuseWatchdog(true);
    ThreadCpuClock::Duration floor(-1), own{}, spent{};
    std::string error;
    Poco::Event done;
    loop.enqueue(newId(), new FunctionHandler([&] {
        if (!ThreadCpuFloor::readHere(floor))
            floor = ThreadCpuClock::Duration(-1);
        own = ThreadCpuClock::spentHere();
        ScriptLimits limits;
        limits.budgetMs = budgetMs;
        ScriptGuard guard(limits);
        lua_State* state = guard.newState();
        const ThreadCpuClock::Duration start = ThreadCpuClock::spentHere();
        if (luaL_loadstring(state, "while true do end") != 0 || ScriptGuard::call(state, 0, 0) != 0)
            error = lua_tostring(state, -1) ? lua_tostring(state, -1) : "(not a string)";
        spent = ThreadCpuClock::spentHere() - start;
        ScriptGuard::close(state);
        done.set();
    }));
    loop.start();
    ASSERT_TRUE(done.tryWait(30000));
    EXPECT_LE(floor.count(), own.count()) << "the floor of the thread before";
    EXPECT_EQ("script ran longer than " + std::to_string(budgetMs) + " ms", error);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), budgetMs - 10);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), budgetMs + 250);
    for (const std::string& line : log.channel().texts(Poco::Message::PRIO_ERROR))
        EXPECT_EQ(std::string::npos, line.find("gave up")) << line;
}

// An instance stopped and done leaves no entry behind, whether its handlers were still
// queued at its stop or had all run before it; an id the loop never saw gets none.
TEST_F(EventLoopTest, StoppedInstanceLeavesNoEntryOnceItsLastHandlerHasRun)
{
    loop.start();
    for (int i = 0; i < 50; ++i) {
        const Poco::UUID id = newId();
        note(id, "work");
        note(id, "destroy");
        loop.stopInstance(id);
    }
    for (int i = 0; i < 50; ++i) {
        const Poco::UUID id = newId();
        note(id, "done before its stop");
        ASSERT_TRUE(loop.waitInstance(id, kLimit));
        loop.stopInstance(id);
    }
    loop.stopInstance(newId());
    const Poco::UUID running = newId();
    note(running, "alive");
    EXPECT_TRUE(loop.waitInstance(running, kLimit));
    EXPECT_TRUE(eventually([&] { return loop.instanceEntries() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(loop.stop(kLimit));
}

// A handler made for a client connection is charged to its device from its queueing
// until it has run, or until a give-up drops it; a refused one never is, nor is the
// server's own.
TEST_F(EventLoopTest, ChargesAConnectionsHandlersUntilTheyRunOrAreDropped)
{
    LogCapture log("EventLoop");
    auto flow = std::make_shared<ConnectionFlow>();
    loop.setFlow(flow);
    const std::size_t each = ConnectionFlow::requestBytes(nullptr);
    loop.setHandlerLimit(std::chrono::milliseconds(200));
    const Poco::UUID phone = newId(), stuck = newId(), other = newId();
    flow->addConnection(phone, "10.0.0.5");
    auto forPhone = [&](const Poco::UUID& id, std::function<void()> body) {
        auto handler = new FunctionHandler(std::move(body), AgentRequest(phone, "remote"));
        loop.enqueue(id, handler);
    };
    const Flag released = newFlag();
    forPhone(other, [] {});
    forPhone(other, [] {});
    note(other, "the server's own");
    EXPECT_EQ(2 * each, flow->waiting(phone));
    loop.start();
    // The note runs after both (its instance's order), and each gives its bytes back
    // before the next is taken. A drain of another instance would not do: it takes a
    // lane of its own, served in turn with the phone's.
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    EXPECT_EQ(0u, flow->waiting(phone));

    forPhone(stuck, [released] { computeUntil(released); });
    forPhone(stuck, [] {});
    forPhone(stuck, [] {});
    EXPECT_EQ(3 * each, flow->waiting(phone));
    ASSERT_TRUE(eventually([&] { return !log.channel().texts(Poco::Message::PRIO_ERROR).empty(); }));
    EXPECT_EQ(0u, flow->waiting(phone));
    forPhone(stuck, [] {});  // refused for good
    EXPECT_EQ(0u, flow->waiting(phone));
    *released = true;
    EXPECT_TRUE(loop.stop(kLimit));
}

// Each device's handlers take their own lane, served in turn: another device waits for
// one of a busy one's, however many it queued. A handler without a connection (a fired
// callback) takes the lane of its instance's device, behind what that device queued;
// the server's own handlers have a lane of their own.
TEST_F(EventLoopTest, ServesEachDevicesLaneInTurn)
{
    auto flow = std::make_shared<ConnectionFlow>();
    loop.setFlow(flow);
    const Poco::UUID phoneA = newId(), phoneA2 = newId(), phoneB = newId();
    flow->addConnection(phoneA, "10.0.0.5");
    flow->addConnection(phoneA2, "10.0.0.5");
    flow->addConnection(phoneB, "10.0.0.6");
    const Poco::UUID x = newId(), x2 = newId(), y = newId(), z = newId();
    auto from = [&](const Poco::UUID& connection, const Poco::UUID& id, const std::string& name,
                    std::function<void()> also = {}) {
        loop.enqueue(id, new FunctionHandler(
                             [this, name, also] {
                                 {
                                     std::lock_guard<std::mutex> lock(mutex);
                                     ran.push_back(name);
                                 }
                                 if (also)
                                     also();
                             },
                             AgentRequest(connection, "remote")));
    };
    Poco::Event gate;
    from(phoneA, x, "a1", [&gate] { gate.wait(); });
    loop.start();
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    from(phoneA, x, "a2");
    from(phoneA2, x2, "a3");
    from(phoneA, x, "a4");
    note(x, "fired");
    from(phoneB, y, "b1");
    note(z, "server");
    gate.set();
    ASSERT_TRUE(eventually([&] { return names().size() == 7; }));
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "server", "a3", "a4", "fired"}), names());
    EXPECT_TRUE(loop.stop(kLimit));
}

// Skipping an instance drops its queued handlers in place, never run, and leaves the
// others in their order; the one running ends as it would.
TEST_F(EventLoopTest, SkipPendingDropsAnInstancesQueuedHandlersAndKeepsTheOthersInOrder)
{
    auto gate = std::make_shared<Poco::Event>();
    const Poco::UUID a = newId(), b = newId(), c = newId();
    loop.start();
    note(a, "a1", [gate] { gate->wait(); });
    note(b, "b1");
    note(a, "a2");
    note(c, "c1");
    note(a, "a3");
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    EXPECT_EQ(std::vector<Poco::UUID>{a}, loop.skipPending({a, newId()}));
    note(a, "refused");
    gate->set();
    drain();
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1"}), names());
    EXPECT_TRUE(loop.stop(kLimit));
    EXPECT_EQ(0, loop.pending(a));
}

// A skipped instance is refused for good, whether a handler of it ran at the skip or it
// only had handlers queued behind another instance's: nothing queued for it later runs,
// before or after the loop has drained.
TEST_F(EventLoopTest, SkipPendingRefusesTheInstancesLaterHandlersWhetherOneRunsOrNot)
{
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "one of its handlers runs" : "nothing of it runs");
        auto gate = std::make_shared<Poco::Event>();
        const Poco::UUID skipped = newId(), other = newId();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ran.clear();
        }
        loop.start();
        note(running ? skipped : other, "gate", [gate] { gate->wait(); });
        note(skipped, "queued");
        ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
        EXPECT_EQ(std::vector<Poco::UUID>{skipped}, loop.skipPending({skipped}));
        note(skipped, "while draining");
        gate->set();
        drain();
        note(skipped, "after");
        note(other, "other");
        drain();
        EXPECT_EQ((std::vector<std::string>{"gate", "other"}), names());
        EXPECT_EQ(0, loop.pending(skipped));
        EXPECT_TRUE(loop.stop(kLimit));
    }
}

}  // namespace
