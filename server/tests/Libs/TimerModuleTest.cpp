#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Timespan.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ScriptedHttpServer.h"
#include "Fakes/TcpPeer.h"
#include "Fakes/ThreadCount.h"
#include "Libs/LibHttp.h"
#include "Libs/LibTimer.h"
#include "Libs/LuaBarrier.h"
#include "LuaTestSupport.h"

namespace {

// Whether the calling thread is the test event loop's (a global the script calls).
std::thread::id gLoopThread;

int onLoopThread(lua_State* state)
{
    lua_pushboolean(state, std::this_thread::get_id() == gLoopThread);
    return 1;
}

// The jobs waiting on the test event loop behind the one running (a global the script calls).
TestEventLoop* gLoop = nullptr;

int queuedJobs(lua_State* state)
{
    lua_pushinteger(state, static_cast<lua_Integer>(gLoop->queued()));
    return 1;
}

std::string isoText(const Poco::DateTime& time, const std::string& zone)
{
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S") + zone;
}

class TimerModuleTest : public ::testing::Test
{
protected:
    TimerModuleTest() { gLoopThread = script.loop().threadId(); }

    // Polls a Lua condition, evaluated on the loop's thread, until it is true.
    bool eventuallyTrue(const std::string& condition)
    {
        return eventually([&] { return script.evalOnLoop(condition) == "true"; });
    }

    LibTimer& timer() { return script.context()->libs().timer(); }

    ScriptState script;
};

TEST_F(TimerModuleTest, IdsCountAcrossKindsAndAreNeverReused)
{
    ASSERT_EQ("", script.runOnLoop(R"(
        local f = function() end
        ids = { libs.timer.timeout(f, 60000), libs.timer.interval(f, 60000),
                libs.timer.schedule(f, '2999-01-01T00:00:00Z') }
        libs.timer.cancel(ids[2])
        libs.timer.cancel(ids[2])
        libs.timer.cancel(77)
        ids[4] = libs.timer.timeout(f, 60000))"));
    EXPECT_EQ("0,1,2,3", script.evalOnLoop("table.concat(ids, ',')"));
    EXPECT_EQ(3u, timer().size());
}

TEST_F(TimerModuleTest, TimeoutCallsOnceWithoutArgumentsOnTheLoopThread)
{
    lua_register(script.get(), "onLoopThread", onLoopThread);
    ASSERT_EQ("", script.runOnLoop(R"(
        calls, onLoop = 0, nil
        id = libs.timer.timeout(function(...) calls = calls + 1; count = select('#', ...); onLoop = onLoopThread() end, 0))"));
    ASSERT_TRUE(eventuallyTrue("calls == 1"));
    EXPECT_EQ("0", script.evalOnLoop("count"));
    EXPECT_EQ("true", script.evalOnLoop("onLoop"));
    // Fired, so it has left the list and its id is unknown to cancel.
    ASSERT_TRUE(eventually([&] { return timer().size() == 0; }));
    EXPECT_EQ("", script.runOnLoop("libs.timer.cancel(id)"));
}

TEST_F(TimerModuleTest, IntervalFiresAtOnceThenEachPeriodUntilItCancelsItself)
{
    // Long enough that "at once" holds on a busy machine under a sanitizer.
    const int period = 1000;
    ASSERT_EQ("", script.runOnLoop(R"(
        ticks = {}
        started = libs.timer.time()
        id = libs.timer.interval(function()
            ticks[#ticks + 1] = libs.timer.time()
            if #ticks == 3 then libs.timer.cancel(id) end
        end, )" + std::to_string(period) + ")"));
    ASSERT_TRUE(eventuallyTrue("#ticks >= 3"));
    // The first run does not wait a period; three runs span at least one full period
    // even when the loop delayed one of them.
    EXPECT_EQ("true", script.evalOnLoop("ticks[1] - started < " + std::to_string(period)));
    EXPECT_EQ("true", script.evalOnLoop("ticks[3] - ticks[1] >= " + std::to_string(period)));
    EXPECT_EQ(0u, timer().size());
    // A timeout due after two more periods: when it has run, no tick came after the cancel.
    ASSERT_EQ("", script.runOnLoop("libs.timer.timeout(function() after = true end, " + std::to_string(2 * period) + ")"));
    ASSERT_TRUE(eventuallyTrue("after == true"));
    EXPECT_EQ("3", script.evalOnLoop("#ticks"));
}

TEST_F(TimerModuleTest, ScheduleReadsZonesAndTakesTextWithoutZoneAsUtc)
{
    const Poco::DateTime now;
    const Poco::DateTime twoHoursOn = now + Poco::Timespan(0, 2, 0, 0, 0);
    const std::string east = isoText(twoHoursOn, "+02:00");  // this very moment
    const std::string utc = isoText(twoHoursOn, "Z");        // two hours from now
    ASSERT_EQ("", script.runOnLoop("fired = {} "
                                   "libs.timer.schedule(function() fired.east = true end, '" + east + "') "
                                   "libs.timer.schedule(function() fired.utc = true end, '" + utc + "') "
                                   "libs.timer.schedule(function() fired.plain = true end, '" + isoText(now, "") + "') "
                                   "libs.timer.schedule(function() fired.compact = true end, '" +
                                   isoText(twoHoursOn, "+0200") + "') "
                                   "libs.timer.schedule(function() fired.osdate = true end, "
                                   "os.date('!%Y-%m-%d %H:%M:%S'))"));
    ASSERT_TRUE(eventuallyTrue(
        "fired.east == true and fired.plain == true and fired.compact == true and fired.osdate == true"));
    EXPECT_EQ("nil", script.evalOnLoop("fired.utc"));
    EXPECT_EQ(1u, timer().size());
}

TEST_F(TimerModuleTest, ArgumentErrorsReachTheScript)
{
    const std::string iso = "Exception: date/time needs to be in ISO8601 format";
    const struct {
        const char* code;
        std::string error;
    } cases[] = {
        {"libs.timer.timeout(print)", "Exception: expected 2 arguments"},
        {"libs.timer.interval(print, 1, 2)", "Exception: expected 2 arguments"},
        {"libs.timer.schedule(print)", "Exception: expected 2 arguments"},
        {"libs.timer.schedule(print, 'hello')", iso},
        {"libs.timer.schedule(print, '2024-13-01T00:00:00Z')", iso},
        {"libs.timer.schedule(print, '2024-01-01T00:00:00Zjunk')", iso},
        {"libs.timer.schedule(print, '2024-01-01T00:00:00.Z')", iso},
        {"libs.timer.schedule(print, '2024-01-01T00:00:00.5x')", iso},
        {"libs.timer.schedule(print, '2024-02-30T00:00:00Z')", iso},
        {"libs.timer.schedule(print, {})", "caught (...)"},
        {"libs.timer.interval(print, 0)", "Invalid argument: interval period must be at least 1 ms"},
        {"libs.timer.interval(print, -5)", "Invalid argument: interval period must be at least 1 ms"},
        {"libs.timer.timeout(print, 'soon')", "caught (...)"},
        {"libs.timer.cancel('x')", "caught (...)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, script.runOnLoop(c.code)) << c.code;
    EXPECT_EQ(0u, timer().size());
    EXPECT_EQ("true", script.evalOnLoop("libs.timer.time() > 1.6e12"));

    ScriptState outside(false);
    const std::string noContext = "Exception: context not available at current execution state";
    outside.run("context = nil");
    EXPECT_EQ(noContext, outside.run("libs.timer.timeout(print, 1)"));
    EXPECT_EQ("Exception: expected 2 arguments", outside.run("libs.timer.timeout(print)"));
    EXPECT_EQ("caught (...)", outside.run("libs.timer.cancel()"));
    EXPECT_EQ(noContext, outside.run("libs.timer.cancel(1)"));
    EXPECT_EQ("", outside.run("assert(libs.timer.time() > 0)"));
}

TEST_F(TimerModuleTest, ReleasingTheInstanceEndsItsTimerThreadAndEveryTimer)
{
    ASSERT_EQ("", script.runOnLoop(R"(
        calls = 0
        local count = function() calls = calls + 1 end
        libs.timer.interval(count, 5)
        libs.timer.timeout(count, 60000)
        libs.timer.schedule(count, '2999-01-01T00:00:00Z'))"));
    ASSERT_TRUE(eventuallyTrue("calls >= 2"));
    const int before = processThreadCount();
    script.loop().post([&] { script.context() = nullptr; });
    script.loop().drain();
    // The timer thread is joined (the http pool was never started): nothing can queue a
    // call any more.
    EXPECT_EQ(before - 1, processThreadCount());
    const std::string calls = script.evalOnLoop("calls");
    script.loop().drain();
    EXPECT_EQ(calls, script.evalOnLoop("calls"));
    EXPECT_EQ("Null pointer", script.runOnLoop("libs.timer.timeout(print, 1)"));
}

TEST_F(TimerModuleTest, SlowIntervalKeepsOneCallPendingAndCountsTheTicksItDrops)
{
    LogCapture capture("Lib");
    gLoop = &script.loop();
    lua_register(script.get(), "queuedJobs", queuedJobs);
    // A 1 ms interval whose function takes 5 ms: queued calls would pile up on the loop.
    ASSERT_EQ("", script.runOnLoop(R"(
        calls, mostQueued = 0, 0
        id = libs.timer.interval(function()
            calls = calls + 1
            mostQueued = math.max(mostQueued, queuedJobs())
            local start = libs.timer.time()
            while libs.timer.time() - start < 5 do end
            if calls == 20 then libs.timer.cancel(id) end
        end, 1))"));
    // Polled without posting to the loop, so the loop holds timer calls only.
    ASSERT_TRUE(eventually([&] { return timer().size() == 0; }));
    EXPECT_EQ("0", script.evalOnLoop("mostQueued"));
    EXPECT_EQ("20", script.evalOnLoop("calls"));
    long dropped = 0;
    for (const std::string& text : capture.channel().texts(Poco::Message::PRIO_TRACE)) {
        const std::string tail = " ticks dropped while its function was still queued or running";
        const std::size_t at = text.find(tail);
        if (text.rfind("timer 0: ", 0) == 0 && at != std::string::npos) dropped += std::stol(text.substr(9, at - 9));
    }
    // About four ticks fall into each of the 20 calls; a loaded machine may tick less often.
    EXPECT_GE(dropped, 10);
}

TEST_F(TimerModuleTest, AFunctionThatFailsIsLoggedAndTheIntervalGoesOn)
{
    LogCapture capture("LuaInstance");
    ASSERT_EQ("", script.runOnLoop("ticks = 0 id = libs.timer.interval(function() ticks = ticks + 1 error('boom') end, 5)"));
    ASSERT_TRUE(eventuallyTrue("ticks >= 3"));
    // Cancelled, and what it had queued run, before the capture goes: the loop would
    // otherwise log into a channel being taken away.
    ASSERT_EQ("", script.runOnLoop("libs.timer.cancel(id)"));
    ASSERT_EQ("", script.runOnLoop(""));
    const auto errors = capture.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(std::string::npos, errors[0].find("boom")) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find("[0] [C]:-1 -- interval [C]")) << errors[0];
}

} // namespace

namespace {

// Once the event loop has given up on an instance, its module calls are refused, and
// the first refused call stops the timers it still has (when the give-up did not).
TEST(GivenUpInstance, ModuleCallsAreRefusedAndTheTimersStop)
{
    const ScriptLimits limits{1000, 0};
    ScriptState script(true, &limits);
    ASSERT_EQ("", script.runOnLoop("libs.timer.interval(function() end, 60000) "
                                   "libs.timer.timeout(function() end, 60000)"));
    EXPECT_EQ(2u, script.context()->libs().timer().size());
    ScriptGuard::of(script.get())->giveUp();
    for (const char* call : {"libs.timer.time()", "libs.fs.write('written', 'x')", "libs.data.tobase64('x')",
                             "io.open('written', 'w')", "io.lines('written')", "io.output('written')",
                             "os.remove('written')", "os.rename('written', 'moved')", "os.tmpname()"})
        EXPECT_EQ(kGivenUpText, script.runOnLoop(std::string("local ok, e = pcall(function() return ") + call +
                                                 " end) error(e, 0)"))
            << call;
    EXPECT_EQ(0u, script.context()->libs().timer().size());
    EXPECT_FALSE(Poco::File(script.folder().file("written")).exists());
    // Plain Lua still runs.
    EXPECT_EQ("3", script.eval("1 + 2"));
}

// An http server whose answers wait until the test lets them go (before it goes).
class HeldHttpServer
{
public:
    HeldHttpServer()
        : _server([this](const ScriptedHttpServer::Seen&, Poco::Net::HTTPServerResponse& response) {
              std::unique_lock<std::mutex> lock(_mutex);
              _released.wait(lock, [this] { return _open; });
              response.send();
          })
    {
    }
    ~HeldHttpServer() { release(); }

    std::string url() const { return _server.url("/"); }
    std::size_t count() const { return _server.count(); }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _open = true;
        }
        _released.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _released;
    bool _open = false;
    ScriptedHttpServer _server;  // last: its handler threads go before the members they use
};

// What giving up does from the watchdog's thread: the guard refuses, the module states end.
void giveUpFromAnotherThread(ScriptState& script)
{
    ScriptGuard::of(script.get())->giveUp();
    script.context()->libs().abandon();
}

// The give-up ends what the modules run on threads of their own while the script's
// thread is still stuck in a call that does not return (a fifo read with no writer):
// the timers stop, the socket's peer sees the end, the http request in flight ends.
TEST(GivenUpInstance, TheGiveUpEndsTimersSocketsAndRequestsWhileTheScriptIsStuck)
{
    TcpPeer peer;
    HeldHttpServer held;
    const ScriptLimits limits{0, 0};
    ScriptState script(true, &limits);
    const std::string fifo = script.folder().file("fifo");
    const std::string mark = script.folder().file("blocking");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ("", script.runOnLoop("ticks = 0 libs.timer.interval(function() ticks = ticks + 1 end, 20) "
                                   "s = libs.socket.new() s:connect('127.0.0.1', " +
                                   std::to_string(peer.port()) + ") libs.http.get('" + held.url() +
                                   "', function() answered = true end)"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return held.count() == 1u; }));
    LibHttp& http = script.context()->libs().http();
    ASSERT_EQ(1, http.running());

    // The script opens the fifo, marks that it has, and reads until the writer closes. Given
    // up on before its open, the open would be refused and the script would return: the
    // give-up comes once the mark is there, when only the read on the open file is left.
    std::atomic<bool> returned{false};
    script.loop().post([&] {
        script.run("local f = io.open('" + fifo + "', 'r') io.open('" + mark + "', 'w'):close() f:read('*a') f:close()");
        returned = true;
    });
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
        // Refused (ENXIO) until the script's open waits for a writer.
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    ASSERT_TRUE(eventually([&] { return Poco::File(mark).exists(); }));
    giveUpFromAnotherThread(script);

    EXPECT_TRUE(peer.sawEnd());
    EXPECT_EQ(0u, script.context()->libs().timer().size());
    EXPECT_TRUE(eventually([&] { return http.running() == 0; }));
    // All that while the script's thread is still in its read.
    EXPECT_FALSE(returned);
    ::close(writer);
    script.loop().drain();
    ASSERT_TRUE(returned);

    // The interval's call queued before the give-up may run once; none comes after it.
    const std::string ticks = script.evalOnLoop("ticks");
    EXPECT_FALSE(eventually([&] { return script.evalOnLoop("ticks") != ticks; }, std::chrono::milliseconds(500)));
    EXPECT_EQ("nil", script.evalOnLoop("answered"));
}

// A script stuck in a synchronous request when it is given up on gets the exchange's
// error at once, not the answer the server holds back.
TEST(GivenUpInstance, TheGiveUpEndsASynchronousRequestInFlight)
{
    HeldHttpServer held;
    const ScriptLimits limits{0, 0};
    ScriptState script(true, &limits);
    std::string error;
    std::atomic<bool> returned{false};
    script.loop().post([&] {
        error = script.run("libs.http.get('" + held.url() + "')");
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return held.count() == 1u; }));
    giveUpFromAnotherThread(script);
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    script.loop().drain();
    EXPECT_NE("", error);
}

}  // namespace
