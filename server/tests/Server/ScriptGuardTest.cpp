#include "Libs/ScriptGuard.h"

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
#include "Remotes/LuaFactory.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"

namespace {

// The mistakes a script makes, one per action; "ok" shows that the loop goes on.
const char* const kScript = R"lua(
local log = libs.log
function actions.gsub() local function f(s) return (string.gsub(s, ".", f)) end f("a") end
function actions.coroutines() local function f() coroutine.wrap(f)() end f() end
function actions.recursion() local function f(n) return f(n + 1) + 1 end f(1) end
function actions.spin() while true do end end
function actions.jitspin() jit.on() while true do end end
function actions.stubborn() while true do pcall(function() while true do end end) end end
function actions.timerspin() libs.timer.timeout(function() while true do end end, 1) end
function actions.hog() local t = {} while true do t[#t + 1] = string.rep("x", 4096) .. #t end end
function actions.huge() local s = string.rep("x", 65 * 1024 * 1024) end
function actions.hooked()
  local co = coroutine.create(function() end)
  local function count(...) return select("#", ...), ... end
  local function outcome(...)
    local n, ok, err = count(pcall(debug.sethook, ...))
    if ok then return "cleared" .. (n - 1) end
    return tostring(err):match("debug%.sethook.*") and "refused" or tostring(err)
  end
  -- Clearing forms (no hook function), then setting forms.
  local forms = {outcome(), outcome(nil), outcome(co), outcome(co, nil), outcome(nil, "l", 1),
                 outcome(function() end, "", 0), outcome(co, function() end, "x"),
                 outcome(function() end, "l"), outcome(co, function() end, "", 1), outcome("x")}
  local refused = select(2, pcall(debug.sethook, function() end, "l"))
  jit.on(function() end) jit.on(true, true)
  log.info("hooked " .. table.concat(forms, ",") .. " " .. tostring(refused):match("debug%.sethook.*") .. " " .. tostring(debug.gethook()) ..
           " " .. tostring((debug.getupvalue(jit.on, 1))) .. " " .. tostring(jit.status()))
  while true do end
end
function actions.included() include("spin.lua") end
function actions.bytecode()
  local d = string.dump(function (a) local t = {} for i = 1, 10 do t[i] = a .. i end return t end)
  d = d:sub(1, 58) .. string.char((d:byte(59) + 97) % 256) .. d:sub(60)
  pcall(load(d), "a")
  error(select(2, load(d)), 0)
end
function actions.buffer() local b = libs.buffer.new() local s = string.rep("x", 65536) while true do b:write(s) end end
function actions.base64() libs.data.tobase64(string.rep("x", 24 * 1024 * 1024)) end
-- Over 3.5 s of CPU time in a few long C calls (a backtracking string.find each, half a
-- second or more), with few instructions between them, then a spin.
function actions.cwork()
  local begun, s, took = os.clock(), string.rep("a", 1024), 0
  repeat
    s = s .. s
    local start = os.clock()
    s:find(".-b")
    took = os.clock() - start
  until took >= 0.5
  while os.clock() - begun < 3.5 do s:find(".-b") end
  while true do end
end
-- After each mistake the instance still runs, and has its memory back.
function actions.ok(n)
  libs.buffer.new():write(string.rep("y", 8 * 1024 * 1024))
  log.info("ok " .. n .. " jit " .. tostring(jit.status()))
end
)lua";

// The server's own agent runs LuaInstances of the script above under a short budget
// and a small heap; the server itself is never started.
class ScriptGuardTest : public ::testing::Test
{
protected:
    ScriptGuardTest() : scriptLog("LibLog"), log("LuaInstance")
    {
        disableInterfaces(engine.config());
        engine.config().set("advanced.script-timeout", 300);
        engine.config().set("advanced.script-memory", 64);
        server = std::make_unique<Server>(engine);
        server->setServerOverride(&clients);
        TempFolder::write(folder.file("remote.lua"), kScript);
        TempFolder::write(folder.file("spin.lua"), "while true do end");
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = "guard";
        remote->factory = new LuaFactory(Poco::Path(folder.file("remote.lua")));
        server->remotes().add(remote);
        server->agent().start();
    }
    ~ScriptGuardTest() override
    {
        server->agent().stop();
        server->setServerOverride(nullptr);
    }

    static AgentRequest newConnection()
    {
        return AgentRequest(Poco::UUIDGenerator::defaultGenerator().create(), "guard", "ann");
    }

    void run(const AgentRequest& request, const std::string& name, const std::string& value = "")
    {
        server->agent().runAction(request, actionWithValue("guard", name, value));
    }

    bool scriptLogged(const std::string& text)
    {
        return eventually([&] { return contains(scriptLog.channel().texts(), text); }, std::chrono::seconds(60));
    }

    std::vector<std::string> errors() { return log.channel().texts(Poco::Message::PRIO_ERROR); }

    LogCapture scriptLog;
    LogCapture log;
    Engine engine;
    std::unique_ptr<Server> server;
    CapturingAgentServer clients;
    TempFolder folder;
};

TEST_F(ScriptGuardTest, EachMistakeEndsOnlyItsOwnCallWithALoggedErrorAndTheNextActionRuns)
{
    const std::string action = "could not run action:\n   target: guard\n   name: ";
    const struct
    {
        const char* action;
        int budgetMs;       // "advanced.script-timeout" of the case's instance
        std::string start;  // the start of the one error line logged
        const char* text;   // the error text after it (plain recursion: LuaJIT's own)
    } cases[] = {
        {"gsub", 0, action + "gsub\n   error: ", "C stack overflow"},
        {"coroutines", 0, action + "coroutines\n   error: ", "C stack overflow"},
        {"recursion", 0, action + "recursion\n   error: ", "stack overflow"},
        {"hog", 0, action + "hog\n   error: ", "not enough memory"},
        {"huge", 0, action + "huge\n   error: ", "not enough memory"},
        {"spin", 300, action + "spin\n   error: ", "script ran longer than 300 ms"},
        {"jitspin", 300, action + "jitspin\n   error: ", "script ran longer than 300 ms"},
        {"stubborn", 300, action + "stubborn\n   error: ", "script ran longer than 300 ms"},
        {"timerspin", 300, "could not run callback:\n   error: ", "script ran longer than 300 ms"},
        {"hooked", 300, action + "hooked\n   error: ", "script ran longer than 300 ms"},
        {"included", 300, action + "included\n   error: ", "script ran longer than 300 ms"},
        {"bytecode", 0, action + "bytecode\n   error: ", "cannot load binary chunk: only source text is accepted"},
        {"buffer", 0, action + "buffer\n   error: ", "not enough memory"},
        {"base64", 0, action + "base64\n   error: ", "not enough memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        engine.config().set("advanced.script-timeout", c.budgetMs);
        const AgentRequest request = newConnection();
        log.channel().clear();
        run(request, c.action);
        // Generous: a sanitized build on two busy cores copies the memory cases slowly.
        ASSERT_TRUE(eventually([&] { return !errors().empty(); }, std::chrono::seconds(60)));
        run(request, "ok", c.action);
        // The instance goes on, still without the compiler.
        ASSERT_TRUE(scriptLogged(std::string("ok ") + c.action + " jit false"));
        const auto logged = errors();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(0u, logged[0].find(c.start)) << logged[0];
        // The error's own line (a callback's stack follows it).
        const std::string error = logged[0].substr(c.start.size());
        EXPECT_EQ(c.text, error.substr(0, error.find('\n')));
    }
}

TEST_F(ScriptGuardTest, ScriptsCannotTakeTheHookOrTheInterpreterAwayFromTheGuard)
{
    const AgentRequest request = newConnection();
    run(request, "hooked");
    // Nor switch the compiler back on: the forms of jit.on for one function still work,
    // and LuaJIT's own jit.on is out of reach.
    // Clearing the hooks (no hook function given, or one on no event) does nothing and
    // returns nothing; the spin after it still ends.
    EXPECT_TRUE(scriptLogged("hooked cleared0,cleared0,cleared0,cleared0,cleared0,cleared0,cleared0,refused,refused,"
                             "refused "
                             "debug.sethook is not available: the script guard's hook stays in place nil nil false"));
}

TEST_F(ScriptGuardTest, SpinningActionHoldsAnotherInstanceOnlyUntilItsBudgetIsSpent)
{
    const AgentRequest spinner = newConnection();
    const AgentRequest other = newConnection();
    run(other, "ok", "1");
    ASSERT_TRUE(scriptLogged("ok 1 jit false"));
    run(spinner, "spin");
    run(other, "ok", "2");
    // One loop runs both instances: the other's action waited behind the spin, which
    // had been ended by then.
    ASSERT_TRUE(scriptLogged("ok 2 jit false"));
    ASSERT_TRUE(contains(errors(), "name: spin\n   error: "));
    EXPECT_TRUE(contains(errors(), "script ran longer than 300 ms"));
    run(spinner, "ok", "3");
    EXPECT_TRUE(scriptLogged("ok 3 jit false"));
}

// The watchdog gives a handler the budget plus 3 s of CPU time. A run that spends more than
// that grace inside C calls before the guard's hook first looks, then spins, is ended by the
// guard's budget, counted from the run's start: the instance goes on, never given up on.
TEST_F(ScriptGuardTest, CWorkBeforeTheFirstLookCountsAndASpinAfterItEndsAtTheBudgetNotAtTheGiveUp)
{
    LogCapture loopLog("EventLoop");
    engine.config().set("advanced.script-timeout", 2000);
    const AgentRequest request = newConnection();
    run(request, "cwork");
    run(request, "ok", "cwork");
    ASSERT_TRUE(scriptLogged("ok cwork jit false"));
    EXPECT_TRUE(contains(errors(), "name: cwork\n   error: script ran longer than 2000 ms"));
    EXPECT_FALSE(contains(loopLog.channel().texts(Poco::Message::PRIO_ERROR), "gave up on the event loop"));
}

}  // namespace
