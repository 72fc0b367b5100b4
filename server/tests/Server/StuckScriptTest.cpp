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
#include "Fakes/CpuWait.h"
#include "Fakes/ResidentMemory.h"
#include "Fakes/Eventually.h"
#include "Fakes/ThreadCpuLua.h"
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

// Calls that wait as long as they need, each past the budget (most past the watchdog's
// limit too), then one more line that reads a global set before. Only the CPU time
// counts: the waits spend none, whatever call they wait in.
const std::string kBlockingScript = std::string(threadCpuLua()) + R"lua(
-- Enough instructions after the wait for the guard's hook to look at the clock.
local function done(row)
  for i = 1, 10000 do end
  libs.log.info("done " .. row .. " " .. tostring(mark))
end
-- The write's bytes are made here: making them costs CPU time of its own (most of the
-- budget in a sanitized build), which the write's row is not about.
function actions.set(bytes) mark = "kept" payload = ("x"):rep(tonumber(bytes)) end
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
function actions.popen() local p = io.popen("sleep 4; echo out") local out = p:read("*a") p:close() done("popen") end
function actions.lines()
  local p = io.popen("echo one; sleep 4; echo two")
  for line in p:lines() do end
  p:close()
  done("lines")
end
function actions.write(port)
  local s = libs.socket.new()
  s:connect("127.0.0.1", tonumber(port))
  s:write(payload)
  s:close()
  done("write")
end
function actions.fifo(path) local f = io.open(path, "r") f:read("*a") f:close() done("fifo") end
-- Under the budget in CPU time, far past it in wall time.
function actions.edge() busy(math.floor(budget / 3)) os.sleep(1000) busy(math.floor(budget / 3)) done("edge") end
-- Each half under the budget, both past it.
function actions.spin() busy(math.floor(budget * 2 / 3)) os.sleep(1000) busy(math.floor(budget * 2 / 3)) done("spin") end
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

    // Waits for what the watchdog brings about once a stuck thread has computed its limit
    // (the budget and its grace), in CPU time: however long a loaded machine takes for it.
    template <typename Condition>
    bool afterTheGiveUp(Condition condition)
    {
        const std::chrono::milliseconds limit(ScriptLimits::configured().watchLimitMs());
        return eventuallyWithinCpu(condition, limit + std::chrono::seconds(3));
    }

    LogCapture scriptLog;
    LogCapture loopLog;
};

TEST_F(StuckScriptTest, EachWayPastTheHookIsGivenUpOnAndTheOtherInstancesGoOn)
{
    addRemote("stuck", kStuckScript);
    addRemote("other", kOtherScript);
    start(kBudgetMs);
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
        // It runs once the stuck thread is given up on (or its spin ended by the guard).
        run(other, "ok", std::string("during ") + c.action);
        EXPECT_TRUE(afterTheGiveUp([&] { return contains(scriptLog.channel().texts(), std::string("ok during ") + c.action); }));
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

// A wait runs to its end, whatever it waits in: a thread that waits spends no CPU time,
// which is what the budget and the watchdog count, so the instance (and its globals)
// stays; the Lua time around it still counts, before and after the wait together.
TEST_F(StuckScriptTest, CallsThatMayBlockRunPastTheBudgetAndTheInstanceStays)
{
    // A sanitized build copies memory many times slower: the write's 6 MiB alone cost it
    // most of 300 ms of CPU time. Its budget is larger, and the computing rows' with it.
    const int budget = kSanitized ? 4 * kBudgetMs : kBudgetMs;
    const std::chrono::milliseconds pause(1000);
    // Past the watchdog's limit (the budget and its grace).
    const std::chrono::milliseconds pastLimit(budget + ScriptLimits::kGraceMs + 700);
    // The write blocks once the peer's small receive buffer and the sender's (up to 4 MiB)
    // are full.
    TcpPeer peer(4096);
    const std::size_t written = 6u * 1024 * 1024;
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
    addRemote("blocking", "budget = " + std::to_string(budget) + "\n" + kBlockingScript);
    LogCapture instanceLog("LuaInstance");
    engine.config().set("advanced.script-timeout", budget);
    // A started server has an input back end (X11 where a display is named).
    server->start(0);
    const bool input = !server->inputFactory().isNull() && server->inputFactory()->available();

    const AgentRequest phone = newConnection("blocking");
    run(phone, "set", std::to_string(written));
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
        {"popen", ""},
        {"lines", ""},
        {"write", std::to_string(peer.port())},
        {"fifo", fifo},
        {"edge", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        if (std::string(c.action) == "macro" && !input) {
            std::cout << "no input back end (no X display): the macro row is left out" << std::endl;
            continue;
        }
        // The fifo's writer comes a while after the script opened it for reading; the
        // socket's peer reads only a while after the script began its write.
        const std::string action = c.action;
        std::thread writer;
        if (action == "read" || action == "fifo")
            writer = std::thread([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                std::this_thread::sleep_for(action == "read" ? pause : pastLimit);
                if (fd >= 0) {
                    ASSERT_EQ(1, ::write(fd, "x", 1));
                    ::close(fd);
                }
            });
        if (action == "write")
            writer = std::thread([&] {
                ASSERT_TRUE(peer.accept());
                std::this_thread::sleep_for(pastLimit);
                // Still waiting in its write: nothing has been read yet.
                EXPECT_FALSE(contains(scriptLog.channel().texts(), "done write kept"));
                EXPECT_EQ(written, peer.receive(written).size());
            });
        run(phone, c.action, c.value);
        const std::string line = std::string("done ") + c.action + " kept";
        EXPECT_TRUE(eventually([&] { return contains(scriptLog.channel().texts(), line); }, std::chrono::seconds(30)))
            << ::testing::PrintToString(instanceLog.channel().texts());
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
    EXPECT_NE(std::string::npos, errors[0].find("script ran longer than " + std::to_string(budget) + " ms"))
        << errors[0];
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
// or rename by name, os.exit, which would end the server, and os.setlocale, which would
// change it for every instance), while plain Lua and a file it opened before still work.
TEST_F(StuckScriptTest, AnInstanceGivenUpOnActsNoMoreWhenItsThreadComesBack)
{
    addRemote("late", R"lua(
function actions.late(folder)
  local f = io.open(folder .. "/refused", "w")
  libs.timer.interval(function() end, 50)
  local p = newproxy(true)
  -- Computes until the loop gives up on it, however long a loaded machine takes.
  getmetatable(p).__gc = function() while pcall(libs.timer.time) do end end
  p = nil
  collectgarbage()
  local _, err = pcall(libs.fs.write, folder .. "/written", "x")
  local _, timerErr = pcall(libs.timer.timeout, function() end, 10)
  local _, popenErr = pcall(io.popen, "touch " .. folder .. "/started")
  local _, executeErr = pcall(os.execute, "touch " .. folder .. "/started")
  local _, openErr = pcall(io.open, folder .. "/opened", "w")
  local _, removeErr = pcall(os.remove, folder .. "/keep")
  local _, exitErr = pcall(os.exit, 5)
  local _, localeErr = pcall(os.setlocale, "C")
  f:write(tostring(err) .. "\n" .. tostring(timerErr) .. "\n" .. tostring(popenErr) .. "\n" .. tostring(executeErr)
          .. "\n" .. tostring(openErr) .. "\n" .. tostring(removeErr) .. "\n" .. tostring(exitErr)
          .. "\n" .. tostring(localeErr))
  f:close()
  libs.log.info("still acting")
end
)lua");
    start(kBudgetMs);
    TempFolder::write(folder.file("keep"), "kept");
    run(newConnection("late"), "late", folder.path());
    const std::string refused = folder.file("refused");
    ASSERT_TRUE(afterTheGiveUp([&] { return Poco::File(refused).exists() && Poco::File(refused).getSize() > 0; }));
    const std::string text = TempFolder::read(refused);
    const std::string refusal(kGivenUpText);
    std::string expected = refusal;
    for (int i = 1; i < 8; ++i)
        expected += "\n" + refusal;
    EXPECT_EQ(expected, text);
    EXPECT_FALSE(Poco::File(folder.file("written")).exists());
    EXPECT_FALSE(Poco::File(folder.file("started")).exists());
    EXPECT_FALSE(Poco::File(folder.file("opened")).exists());
    EXPECT_EQ("kept", TempFolder::read(folder.file("keep")));
    EXPECT_FALSE(contains(scriptLog.channel().texts(), "still acting"));
    EXPECT_TRUE(contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "gave up on the event loop"));
    EXPECT_FALSE(engine.terminationRequest().requested());
}

// The give-up itself ends the instance's connections, from the watchdog's thread: the
// socket's peer sees the end while the stuck thread is still inside its call (a
// finaliser that computes until a file it opened before has content), not once it
// comes back.
TEST_F(StuckScriptTest, TheGiveUpClosesTheSocketsOfAnInstanceWhoseThreadIsStillStuck)
{
    TcpPeer peer;
    const std::string flag = folder.file("flag");
    TempFolder::write(flag, "");
    addRemote("held", R"lua(
function actions.setup(port)
  libs.timer.interval(function() end, 20)
  s = libs.socket.new()
  s:connect("127.0.0.1", tonumber(port))
end
function actions.block(flag)
  local f = io.open(flag, "r")
  local p = newproxy(true)
  getmetatable(p).__gc = function() repeat f:seek("set") until f:read("*a") ~= "" f:close() end
  p = nil
  collectgarbage()
end
)lua");
    start(kBudgetMs);
    const AgentRequest phone = newConnection("held");
    run(phone, "setup", std::to_string(peer.port()));
    ASSERT_TRUE(peer.accept());
    run(phone, "block", flag);
    ASSERT_TRUE(afterTheGiveUp([&] { return contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR),
                                                     "gave up on the event loop"); }));
    EXPECT_TRUE(peer.sawEnd());
    const std::size_t stuck = Graveyard::abandoned();
    // Only now may the stuck call return.
    TempFolder::write(flag, "x");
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

// A wait spends no CPU time, stopped instance or not: a destroy that sleeps for good
// holds a full stop until the stop's bound, where it is given up on, and the stop ends.
TEST_F(StuckScriptTest, AStopEndsAtItsBoundThoughADestroyWaitsForGood)
{
    addRemote("sleeper", "function events.destroy() os.sleep(600000) end");
    addRemote("other", kOtherScript);
    start(kBudgetMs);
    server->agent().setStopBound(std::chrono::milliseconds(2000));
    server->agent().loadRemote(newConnection("sleeper"));
    const AgentRequest other = newConnection("other");
    ASSERT_TRUE(otherRuns(other, "1", std::chrono::seconds(10)));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server->agent().stop();
        stopped = true;
    });
    // The bound is 2 s; far less than the sleep.
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(60)));
    stopper.join();
    EXPECT_TRUE(contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "(sleeper)"));
}

// A phone that leaves while its action waits does not turn the wait into a give-up: the
// rest of the handler runs, then the instance's destroy.
TEST_F(StuckScriptTest, APhoneThatLeavesDuringAWaitLetsTheRestOfTheActionRun)
{
    addRemote("waiter", R"lua(
function actions.wait(path)
  libs.log.info("waiting")
  os.sleep(4000)
  libs.fs.write(path, "done")
end
function events.destroy() libs.log.info("destroyed") end
)lua");
    start(kBudgetMs);
    const AgentRequest phone = newConnection("waiter");
    const std::string path = folder.file("done");
    run(phone, "wait", path);
    ASSERT_TRUE(eventually([&] { return contains(scriptLog.channel().texts(), "waiting"); }, std::chrono::seconds(10)));
    server->agent().stopSession(phone);
    ASSERT_TRUE(eventually([&] { return contains(scriptLog.channel().texts(), "destroyed"); }, std::chrono::seconds(30)));
    EXPECT_EQ("done", TempFolder::read(path));
    EXPECT_TRUE(loopLog.channel().texts(Poco::Message::PRIO_ERROR).empty());
}

// The actions queued behind one the loop gives up on are not lost: they reach the
// instance that replaces it, in the order sent, before the phone's later ones.
TEST_F(StuckScriptTest, ActionsQueuedBehindAGiveUpReachTheNewInstanceInOrder)
{
    addRemote("taps", R"lua(
count = 0
function actions.stuck() return ("a"):rep(40):find(("a*"):rep(15) .. "b") end
function actions.tap(n) count = count + 1 libs.log.info("tap " .. n .. " as " .. count) end
)lua");
    start(kBudgetMs);
    const AgentRequest phone = newConnection("taps");
    run(phone, "tap", "0");
    run(phone, "stuck");
    const int queued = 20;
    for (int i = 1; i <= queued; ++i)
        run(phone, "tap", std::to_string(i));
    ASSERT_TRUE(afterTheGiveUp([&] { return contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "(taps)"); }));
    run(phone, "tap", "later");
    std::vector<std::string> expected{"tap 0 as 1"};
    for (int i = 1; i <= queued; ++i)
        expected.push_back("tap " + std::to_string(i) + " as " + std::to_string(i));
    expected.push_back("tap later as " + std::to_string(queued + 1));
    EXPECT_TRUE(eventually([&] { return scriptLog.channel().texts().size() >= expected.size(); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(expected, scriptLog.channel().texts());
}

}  // namespace
