// Script code that runs where the script guard's hook does not (a finaliser, a long C
// call, a hook the script replaced) on the real agent and event loop: the loop gives up
// on the stuck thread after the budget and its grace, and every other instance goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingAgentServer.h"
#include "Fakes/ActionWithValue.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ScriptedHttpServer.h"
#include "Fakes/TcpPeer.h"
#include "Libs/HostDiscovery.h"
#include "Libs/LuaBarrier.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "Libs/ScriptGuard.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/AgentScriptFixture.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"
#include "Util/Graveyard.h"

namespace {

const int kBudgetMs = 300;

// One way per action to keep the loop's thread busy beyond the hook's reach; "keep"
// leaves a spinning finaliser for the state's close.
const char* const kStuckScript = R"lua(
local function spinner() while true do end end
function actions.sethook() debug.sethook() while true do end end
function actions.gc()
  local p = newproxy(true)
  getmetatable(p).__gc = spinner
  p = nil
  collectgarbage()
end
function actions.keep()
  kept = newproxy(true)
  getmetatable(kept).__gc = spinner
end
function actions.ffigc()
  local ffi = require("ffi")
  local p = ffi.gc(ffi.new("char[1]"), spinner)
  p = nil
  collectgarbage()
end
function actions.find() return ("a"):rep(40):find(("a*"):rep(15) .. "b") end
)lua";

// Calls that may block as long as they need, each past the budget (the first two past
// the watchdog's limit too), then one more line that reads a global set before.
const char* const kBlockingScript = R"lua(
local function busy(ms) local t = libs.timer.time() while libs.timer.time() - t < ms do end end
-- Enough instructions after the wait for the guard's hook to look at the clock.
local function done(row)
  for i = 1, 10000 do end
  libs.log.info("done " .. row .. " " .. tostring(mark))
end
function actions.set() mark = "kept" end
function actions.sleep() os.sleep(4000) done("sleep") end
function actions.ps() libs.ps.run("sleep 4") done("ps") end
function actions.script() libs.script.shell("sleep 1") done("script") end
function actions.get(url) libs.http.get(url) done("get") end
function actions.request(url) libs.http.request({url = url}) done("request") end
function actions.discover(port)
  libs.http.discover({min = 1, max = 1, port = tonumber(port), timeout = 10}) done("discover")
end
function actions.read(path) libs.fs.read(path) done("read") end
function actions.macro()
  for i = 1, 5 do libs.keyboard.stroke("a") os.sleep(150) end
  done("macro")
end
function actions.spin() busy(200) os.sleep(1000) busy(200) done("spin") end
)lua";

const char* const kOtherScript = R"lua(
function actions.ok(n) libs.log.info("ok " .. n) end
)lua";

// The server's own agent, never started itself, runs LuaInstances of the test's
// remotes under the test's budget.
class StuckScriptTest : public AgentScriptFixture
{
protected:
    StuckScriptTest() : scriptLog("LibLog"), loopLog("EventLoop") {}
    // Stopped while the logs are still captured.
    ~StuckScriptTest() override { server->agent().stop(); }

    void start(int budgetMs)
    {
        engine.config().set("advanced.script-timeout", budgetMs);
        server->agent().start();
    }

    void run(const AgentRequest& request, const std::string& name, const std::string& value = "")
    {
        server->agent().runAction(request, actionWithValue(request.remoteId, name, value));
    }

    // The other remote's action `n` is logged within `limit`.
    bool otherRuns(const AgentRequest& other, const std::string& n, std::chrono::milliseconds limit)
    {
        run(other, "ok", n);
        return eventually([&] { return contains(scriptLog.channel().texts(), "ok " + n); }, limit);
    }

    LogCapture scriptLog;
    LogCapture loopLog;
};

TEST_F(StuckScriptTest, EachWayPastTheHookIsGivenUpOnAndTheOtherInstancesGoOn)
{
    addRemote("stuck", kStuckScript);
    addRemote("other", kOtherScript);
    start(kBudgetMs);
    const std::chrono::milliseconds limit(ScriptLimits::configured().watchLimitMs());
    // What the loop may take beyond the limit on a loaded machine.
    const std::chrono::seconds slack(10);
    const struct
    {
        const char* action;
        bool closes;     // the trigger is the close of the instance (its connection leaves)
        bool givenUp;    // the loop must give up (a script's own hook may end the others)
    } cases[] = {
        {"sethook", false, false}, {"gc", false, true},   {"keep", true, true},
        {"ffigc", false, true},    {"find", false, true},
    };
    const AgentRequest other = newConnection("other");
    ASSERT_TRUE(otherRuns(other, "first", std::chrono::seconds(10)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        loopLog.channel().clear();
        const AgentRequest stuck = newConnection("stuck");
        run(stuck, c.action);
        if (c.closes) {
            // The script has run once the other instance's action behind it has.
            ASSERT_TRUE(otherRuns(other, std::string("before ") + c.action, std::chrono::seconds(10)));
            server->agent().stopSession(stuck);
        }
        EXPECT_TRUE(otherRuns(other, std::string("during ") + c.action, limit + slack));
        EXPECT_TRUE(otherRuns(other, std::string("after ") + c.action, std::chrono::seconds(10)));
        if (c.givenUp) {
            // The new thread may serve before the watchdog has dropped the instance and logged.
            ASSERT_TRUE(eventually([&] { return !loopLog.channel().texts(Poco::Message::PRIO_ERROR).empty(); },
                                   std::chrono::seconds(10)));
            const auto errors = loopLog.channel().texts(Poco::Message::PRIO_ERROR);
            ASSERT_EQ(1u, errors.size());
            EXPECT_NE(std::string::npos, errors[0].find("gave up on the event loop")) << errors[0];
            EXPECT_NE(std::string::npos, errors[0].find("(stuck)")) << errors[0];
        }
        if (!c.givenUp) {
            // A trigger the guard refuses leaves a live instance: its phone leaves.
            server->agent().stopSession(stuck);
            ASSERT_TRUE(eventually([&] {
                Json::Value root;
                server->agent().status(root);
                return root["instances"].size() == 1u;
            }, std::chrono::seconds(10)));
            continue;
        }
        // The stuck instance is gone; the phone's next action gets a fresh one.
        Json::Value root;
        server->agent().status(root);
        for (const Json::Value& entry : root["instances"])
            EXPECT_NE("stuck", entry["remote"].asString()) << root.toStyledString();
    }
}

// What may block runs to its end: the time inside such a call counts neither for the
// budget nor for the watchdog, so the instance (and its globals) stays; the Lua time
// around it still counts, before and after the wait together.
TEST_F(StuckScriptTest, CallsThatMayBlockRunPastTheBudgetAndTheInstanceStays)
{
    const std::chrono::milliseconds pause(1000);
    ScriptedHttpServer slow([&](const ScriptedHttpServer::Seen&, Poco::Net::HTTPServerResponse& response) {
        std::this_thread::sleep_for(pause);
        response.send();
    });
    setDiscoveryAddressChooser([](Poco::Net::IPAddress& chosen) {
        chosen = Poco::Net::IPAddress("127.0.0.1");
        return true;
    });
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    addRemote("blocking", kBlockingScript);
    LogCapture instanceLog("LuaInstance");
    engine.config().set("advanced.script-timeout", kBudgetMs);
    // A started server has an input back end (X11 where a display is named).
    server->start(0);
    const bool input = !server->inputFactory().isNull() && server->inputFactory()->available();

    const AgentRequest phone = newConnection("blocking");
    run(phone, "set");
    const struct
    {
        const char* action;
        std::string value;
    } cases[] = {
        {"sleep", ""},
        {"ps", ""},
        {"script", ""},
        {"get", slow.url("/")},
        {"request", slow.url("/")},
        {"discover", std::to_string(slow.port())},
        {"read", fifo},
        {"macro", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        if (std::string(c.action) == "macro" && !input) {
            std::cout << "no input back end (no X display): the macro row is left out" << std::endl;
            continue;
        }
        // The fifo's writer comes a while after the script opened it for reading.
        std::thread writer;
        if (std::string(c.action) == "read")
            writer = std::thread([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                std::this_thread::sleep_for(pause);
                if (fd >= 0) {
                    ASSERT_EQ(1, ::write(fd, "x", 1));
                    ::close(fd);
                }
            });
        run(phone, c.action, c.value);
        const std::string line = std::string("done ") + c.action + " kept";
        EXPECT_TRUE(eventually([&] { return contains(scriptLog.channel().texts(), line); }, std::chrono::seconds(30)));
        if (writer.joinable())
            writer.join();
    }
    // Lua before and after the wait adds up past the budget: the action ends there, and
    // the instance goes on.
    run(phone, "spin");
    ASSERT_TRUE(eventually([&] { return !instanceLog.channel().texts(Poco::Message::PRIO_ERROR).empty(); },
                           std::chrono::seconds(30)));
    const auto errors = instanceLog.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("script ran longer than 300 ms")) << errors[0];
    run(phone, "sleep");
    EXPECT_TRUE(eventually([&] {
        const auto texts = scriptLog.channel().texts();
        return std::count(texts.begin(), texts.end(), "done sleep kept") == 2;
    }, std::chrono::seconds(30)));
    EXPECT_FALSE(contains(scriptLog.channel().texts(), "done spin kept"));
    EXPECT_TRUE(loopLog.channel().texts(Poco::Message::PRIO_ERROR).empty());
    setDiscoveryAddressChooser(nullptr);
    server->stop();
}

// A thread the loop gave up on that comes back acts no more: each module call of its
// instance is refused (the files, the log, the io and os functions that open, remove
// or rename by name), while plain Lua and a file it opened before still work.
TEST_F(StuckScriptTest, AnInstanceGivenUpOnActsNoMoreWhenItsThreadComesBack)
{
    addRemote("late", R"lua(
function actions.late(folder)
  local f = io.open(folder .. "/refused", "w")
  libs.timer.interval(function() end, 50)
  local p = newproxy(true)
  getmetatable(p).__gc = function() local t = os.time() while os.time() - t < 6 do end end
  p = nil
  collectgarbage()
  local _, err = pcall(libs.fs.write, folder .. "/written", "x")
  local _, timerErr = pcall(libs.timer.timeout, function() end, 10)
  local _, popenErr = pcall(io.popen, "touch " .. folder .. "/started")
  local _, executeErr = pcall(os.execute, "touch " .. folder .. "/started")
  local _, openErr = pcall(io.open, folder .. "/opened", "w")
  local _, removeErr = pcall(os.remove, folder .. "/keep")
  f:write(tostring(err) .. "\n" .. tostring(timerErr) .. "\n" .. tostring(popenErr) .. "\n" .. tostring(executeErr)
          .. "\n" .. tostring(openErr) .. "\n" .. tostring(removeErr))
  f:close()
  libs.log.info("still acting")
end
)lua");
    start(kBudgetMs);
    TempFolder::write(folder.file("keep"), "kept");
    run(newConnection("late"), "late", folder.path());
    const std::string refused = folder.file("refused");
    ASSERT_TRUE(eventually([&] { return Poco::File(refused).exists() && Poco::File(refused).getSize() > 0; },
                           std::chrono::seconds(30)));
    const std::string text = TempFolder::read(refused);
    const std::string refusal(kGivenUpText);
    std::string expected = refusal;
    for (int i = 1; i < 6; ++i)
        expected += "\n" + refusal;
    EXPECT_EQ(expected, text);
    EXPECT_FALSE(Poco::File(folder.file("written")).exists());
    EXPECT_FALSE(Poco::File(folder.file("started")).exists());
    EXPECT_FALSE(Poco::File(folder.file("opened")).exists());
    EXPECT_EQ("kept", TempFolder::read(folder.file("keep")));
    EXPECT_FALSE(contains(scriptLog.channel().texts(), "still acting"));
    EXPECT_TRUE(contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "gave up on the event loop"));
}

// The give-up itself ends the instance's connections, from the watchdog's thread: the
// socket's peer sees the end while the stuck thread is still inside its call (a fifo
// open with no writer, which the watchdog counts), not once it comes back.
TEST_F(StuckScriptTest, TheGiveUpClosesTheSocketsOfAnInstanceWhoseThreadIsStillStuck)
{
    TcpPeer peer;
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    addRemote("held", R"lua(
function actions.setup(port)
  libs.timer.interval(function() end, 20)
  s = libs.socket.new()
  s:connect("127.0.0.1", tonumber(port))
end
function actions.block(fifo) local f = io.open(fifo, "r") f:read("*a") f:close() end
)lua");
    start(kBudgetMs);
    const AgentRequest phone = newConnection("held");
    run(phone, "setup", std::to_string(peer.port()));
    ASSERT_TRUE(peer.accept());
    run(phone, "block", fifo);
    ASSERT_TRUE(eventually([&] { return contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR),
                                                 "gave up on the event loop"); },
                           std::chrono::seconds(30)));
    EXPECT_TRUE(peer.sawEnd());
    const std::size_t stuck = Graveyard::abandoned();
    // Only now may the stuck call return: a writer that does not wait finds its reader.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    // Back, the thread joins the socket's worker and closes its descriptor before it
    // ends (a worker left unjoined is a thread leak to the sanitizer).
    EXPECT_TRUE(eventually([&] { return Graveyard::abandoned() < stuck; }, std::chrono::seconds(30)));
}

// A full stop gives up only on a handler that itself runs too long: three destroys
// that each take 60 % of the budget (together past the budget and its grace) and a
// destroy with an http request in flight to a host that never answers all run.
TEST_F(StuckScriptTest, FullStopRunsEverySlowButLegalDestroyAndCancelsRequestsInFlight)
{
    const int budgetMs = 5000;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    ScriptedHttpServer slow([&](const ScriptedHttpServer::Seen&, Poco::Net::HTTPServerResponse& response) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return open; });
        response.send();
    });
    const std::string sleep = std::to_string(budgetMs * 6 / 10);
    for (int i = 1; i <= 3; ++i)
        addRemote("slow" + std::to_string(i), ("function events.destroy() os.sleep(" + sleep +
                                               ") libs.log.info('destroyed " + std::to_string(i) + "') end")
                                                  .c_str());
    addRemote("http", ("function events.create() libs.http.get('" + slow.url("/") +
                       "', function() libs.log.info('answered') end) end\n"
                       "function events.destroy() libs.log.info('destroyed http') end")
                          .c_str());
    start(budgetMs);
    for (const char* remote : {"slow1", "slow2", "slow3", "http"})
        server->agent().loadRemote(newConnection(remote));
    ASSERT_TRUE(eventually([&] { return slow.count() == 1; }, std::chrono::seconds(10)));

    server->agent().stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    const auto texts = scriptLog.channel().texts();
    for (const char* line : {"destroyed 1", "destroyed 2", "destroyed 3", "destroyed http"})
        EXPECT_TRUE(contains(texts, line)) << line;
    EXPECT_FALSE(contains(texts, "answered"));
    EXPECT_TRUE(loopLog.channel().texts(Poco::Message::PRIO_ERROR).empty());
}

// Stuck destroys one after another would hold a full stop for the limit of each: past
// the stop's bound what is still pending is skipped, named in one line, and the
// destroy still running is given up on.
TEST_F(StuckScriptTest, FullStopWithStuckDestroysEndsAtItsBound)
{
    const int stuckCount = 6;
    for (int i = 0; i < stuckCount; ++i)
        addRemote("stuck" + std::to_string(i),
                  R"lua(function events.destroy() return ("a"):rep(40):find(("a*"):rep(15) .. "b") end)lua");
    start(1000);
    server->agent().setStopBound(std::chrono::milliseconds(2000));
    for (int i = 0; i < stuckCount; ++i)
        server->agent().loadRemote(newConnection("stuck" + std::to_string(i)));
    LogCapture agentLog("Agent");

    const auto began = std::chrono::steady_clock::now();
    server->agent().stop();
    const auto took = std::chrono::steady_clock::now() - began;
    // Each destroy given up on at its limit, one after another, would take 24 s.
    EXPECT_LT(took, std::chrono::seconds(15));
    const auto errors = agentLog.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("is skipped")) << errors[0];
    for (int i = 0; i < stuckCount; ++i)
        EXPECT_NE(std::string::npos, errors[0].find("(stuck" + std::to_string(i) + ")")) << errors[0];
    Json::Value root;
    server->agent().status(root);
    EXPECT_EQ(0u, root["instances"].size());
}

// A wait does not count while the instance runs, but once it is stopped its waits
// count again: a destroy that sleeps for good is given up on, and the stop ends.
TEST_F(StuckScriptTest, AStopEndsThoughADestroyWaitsForGood)
{
    addRemote("sleeper", "function events.destroy() os.sleep(600000) end");
    addRemote("other", kOtherScript);
    start(kBudgetMs);
    server->agent().loadRemote(newConnection("sleeper"));
    const AgentRequest other = newConnection("other");
    ASSERT_TRUE(otherRuns(other, "1", std::chrono::seconds(10)));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server->agent().stop();
        stopped = true;
    });
    // The limit is 3.3 s; far less than the sleep.
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(60)));
    stopper.join();
    EXPECT_TRUE(contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "(sleeper)"));
}

}  // namespace
