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
#include "Server/EventHandler.h"

namespace {

const std::chrono::milliseconds kLimit(5000);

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
// thread, and the stuck thread, once free, runs nothing more.
// With the watchdog and without it (its thread could not start: the stop looks itself).
TEST_F(EventLoopTest, StopGivesUpOnlyOnAStuckHandlerAndRunsTheRestOnANewThread)
{
    LogCapture log("EventLoop");
    for (const bool watchdog : {true, false}) {
        SCOPED_TRACE(watchdog ? "watchdog" : "no watchdog");
        log.channel().clear();
        ran.clear();
        threads.clear();
        loop.refuseWatchdog(!watchdog);
        auto gate = std::make_shared<Poco::Event>();
        auto returned = std::make_shared<Poco::Event>();
        loop.start();
        const Poco::UUID stuck = newId(), other = newId();
        note(stuck, "stuck", [gate, returned] {
            gate->wait();
            returned->set();
        });
        note(other, "behind");
        ASSERT_TRUE(eventually([&] { return names().size() == 1; }));

        EXPECT_FALSE(loop.stop(std::chrono::milliseconds(100)));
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
        gate->set();
        ASSERT_TRUE(returned->tryWait(5000));
        note(other, "last");
        drain();
        EXPECT_TRUE(loop.stop(kLimit));
        EXPECT_EQ((std::vector<std::string>{"stuck", "behind", "after", "last"}), names());
        EXPECT_EQ("EventLoop", threads[1]);
    }
}

// Outside any stop, a handler past the handler limit is given up on: the other
// instances' handlers run on in order on a new thread, the stuck instance's are dropped
// and it is refused from then on, its thread gets the least priority, and the listener
// names it in the one error line.
TEST_F(EventLoopTest, WatchdogGivesUpOnAHandlerPastItsLimitAndServesTheOthersOnANewThread)
{
    LogCapture log("EventLoop");
    std::mutex toldMutex;
    std::vector<Poco::UUID> told;  // guarded by toldMutex
    loop.setGiveUpListener([&](const Poco::UUID& id) {
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(id);
        return std::string("stuck remote");
    });
    loop.setHandlerLimit(std::chrono::milliseconds(200));
    auto gate = std::make_shared<Poco::Event>();
    auto threadId = std::make_shared<std::atomic<pid_t>>(0);
    loop.start();
    const Poco::UUID stuck = newId(), other = newId();
    note(stuck, "stuck", [gate, threadId] {
        *threadId = static_cast<pid_t>(::syscall(SYS_gettid));
        gate->wait();
    });
    note(other, "b1");
    note(stuck, "dropped");
    note(other, "b2");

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
    gate->set();
    EXPECT_TRUE(loop.stop(kLimit));
    EXPECT_EQ((std::vector<std::string>{"stuck", "b1", "b2", "b3"}), names());
    EXPECT_EQ(0, loop.pending(stuck));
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

// A handler made for a client connection counts for it from its queueing until it has
// run, or until a give-up drops it; a refused one never counts, nor does the server's own.
TEST_F(EventLoopTest, CountsAConnectionsHandlersUntilTheyRunOrAreDropped)
{
    LogCapture log("EventLoop");
    auto flow = std::make_shared<ConnectionFlow>();
    loop.setFlow(flow);
    loop.setHandlerLimit(std::chrono::milliseconds(200));
    const Poco::UUID phone = newId(), stuck = newId(), other = newId();
    auto forPhone = [&](const Poco::UUID& id, std::function<void()> body) {
        auto handler = new FunctionHandler(std::move(body), AgentRequest(phone, "remote"));
        loop.enqueue(id, handler);
    };
    auto gate = std::make_shared<Poco::Event>();
    forPhone(other, [] {});
    forPhone(other, [] {});
    note(other, "the server's own");
    EXPECT_EQ(2, flow->inProgress(phone));
    loop.start();
    drain();
    EXPECT_EQ(0, flow->inProgress(phone));
    EXPECT_EQ(0u, flow->entries());

    forPhone(stuck, [gate] { gate->wait(); });
    forPhone(stuck, [] {});
    forPhone(stuck, [] {});
    EXPECT_EQ(3, flow->inProgress(phone));
    ASSERT_TRUE(eventually([&] { return !log.channel().texts(Poco::Message::PRIO_ERROR).empty(); }));
    EXPECT_EQ(0, flow->inProgress(phone));
    forPhone(stuck, [] {});  // refused for good
    EXPECT_EQ(0, flow->inProgress(phone));
    gate->set();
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

}  // namespace
