// Script code that runs where the script guard's hook does not (a finaliser, a long C
// call, a hook the script replaced) on the real agent and event loop: the loop gives up
// on the stuck thread after the budget and its grace, and every other instance goes on.
#include <chrono>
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
#include "Libs/ScriptGuard.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"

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
function actions.sleep() os.sleep(60000) end
)lua";

const char* const kOtherScript = R"lua(
function actions.ok(n) libs.log.info("ok " .. n) end
)lua";

// The server's own agent, never started itself, runs LuaInstances of the test's
// remotes under the test's budget.
class StuckScriptTest : public ::testing::Test
{
protected:
    StuckScriptTest() : scriptLog("LibLog"), loopLog("EventLoop")
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setServerOverride(&clients);
    }
    ~StuckScriptTest() override
    {
        server->agent().stop();
        server->setServerOverride(nullptr);
    }

    void start(int budgetMs)
    {
        engine.config().set("advanced.script-timeout", budgetMs);
        server->agent().start();
    }

    void addRemote(const std::string& id, const char* script)
    {
        const std::string path = folder.file(id + ".lua");
        TempFolder::write(path, script);
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = id;
        remote->factory = new LuaFactory(Poco::Path(path));
        server->remotes().add(remote);
    }

    static AgentRequest newConnection(const std::string& remote)
    {
        return AgentRequest(Poco::UUIDGenerator::defaultGenerator().create(), remote, "ann");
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
    Engine engine;
    std::unique_ptr<Server> server;
    CapturingAgentServer clients;
    TempFolder folder;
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
        {"ffigc", false, true},    {"find", false, true}, {"sleep", false, true},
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

}  // namespace
