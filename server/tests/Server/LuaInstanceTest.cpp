#include "Server/LuaInstance.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/TempFolder.h"
#include "Fakes/CapturingChannel.h"
#include "Libs/LuaCallback.h"
#include "Remotes/Remotes.h"
#include "Server/ConnectionFixture.h"
#include "Server/Server.h"

namespace {

// A LuaInstance over real LuaJIT, its script in a temporary remote folder registered
// under "test". Operations are called on the test's thread, one at a time, as the
// event loop would.
class LuaInstanceTest : public ::testing::Test
{
protected:
    LuaInstanceTest() : log("LuaInstance")
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = "test";
        server->remotes().add(remote);
    }

    // Writes the script and makes the instance (as "test", or as `id`).
    LuaInstance& make(const std::string& script, const std::string& id = "test")
    {
        TempFolder::write(folder.file("remote.lua"), script);
        instance = std::make_unique<LuaInstance>(*server, Poco::UUIDGenerator::defaultGenerator().create(), id,
                                                 Poco::Path(folder.file("remote.lua")));
        return *instance;
    }

    // Creates the instance under a client's request.
    LuaInstance& start(const std::string& script)
    {
        make(script).create(request);
        return *instance;
    }

    // The text of a Lua expression evaluated in the instance's state.
    std::string eval(const std::string& expression)
    {
        lua_State* state = instance->state();
        const int top = lua_gettop(state);
        EXPECT_EQ(0, luaL_dostring(state, ("return tostring(" + expression + ")").c_str()));
        std::string text = lua_tostring(state, -1);
        lua_settop(state, top);
        return text;
    }

    std::vector<std::string> errors() { return log.channel().texts(Poco::Message::PRIO_ERROR); }

    static Action action(const std::string& name, const std::vector<const char*>& values = {},
                         const char* target = nullptr)
    {
        Action action;
        action.setName(name);
        if (target)
            action.setTarget(target);
        if (!values.empty()) {
            std::vector<Extra> extras;
            for (const char* value : values) {
                Extra extra;
                extra.setKey("k");
                if (value)
                    extra.setValue(value);
                extras.push_back(extra);
            }
            Extras list;
            list.setValues(extras);
            action.setExtras(list);
        }
        return action;
    }

    LogCapture log;
    Engine engine;
    std::unique_ptr<Server> server;
    TempFolder folder;
    std::unique_ptr<LuaInstance> instance;
    const AgentRequest request{Poco::UUIDGenerator::defaultGenerator().create(), "test", "ann"};
};

const char* const kRecorder = R"lua(
seen = {}
local function note(text) seen[#seen + 1] = text end
local function show(...)
  local parts = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) .. ":" .. tostring(v)
  end
  return table.concat(parts, ",")
end
local function showTable(t)
  local parts = {}
  for i = 1, 3 do parts[#parts + 1] = tostring(t[i]) end
  return table.concat(parts, ",")
end
function actions.next(...) note("next(" .. show(...) .. ")") end
events.action = function(name, t) note("action " .. name .. "(" .. showTable(t) .. ")") end
events.postaction = function(name, t) note("post " .. name) end
)lua";

TEST_F(LuaInstanceTest, ActionValuesReachTheScriptConvertedInBothForms)
{
    start(kRecorder);
    instance->action(request, action("next", {"1", "true", "abc"}));
    instance->action(request, action("other", {"a", nullptr, "b"}));
    instance->action(request, action("next", {"x", nullptr, "y"}));
    instance->action(request, action("next"));
    EXPECT_EQ("next(number:1,boolean:true,string:abc)", eval("seen[1]"));
    EXPECT_EQ("post next", eval("seen[2]"));
    EXPECT_EQ("action other(a,nil,b)", eval("seen[3]"));
    EXPECT_EQ("next(string:x,string:y)", eval("seen[5]"));
    EXPECT_EQ("next()", eval("seen[7]"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(LuaInstanceTest, PreactionDecidesAndEveryFailureIsLoggedWithItsText)
{
    const struct
    {
        const char* script;
        const char* seen;  // seen[] joined after one action "next"
        const char* error; // the one error logged, "" for none
    } cases[] = {
        {"events.preaction = function() end", "", ""},
        {"events.preaction = function() return 0 end", "next(),post next", ""},
        {"events.preaction = function() error('no', 0) end", "next(),post next",
         "could not execute action event:\n   target: T\n   action: next\n   error: no"},
        {"function actions.next() error('broken', 0) end", "post next",
         "could not run action:\n   target: T\n   name: next\n   error: broken"},
        {"actions.next = nil; events.action = function() error({}) end", "post next",
         "could not execute action event:\n   target: T\n   action: next\n   error: "},
        {"actions.next = nil; events.action = nil", "",
         "no handler found for action:\n   target: T\n   name: next\n"},
        {"events.postaction = function() error(42, 0) end", "next()",
         "could not execute action event:\n   target: T\n   action: next\n   error: 42"},
        {"actions = nil", "action next(nil,nil,nil),post next", ""},
        // Not a table: the look-up fails inside the protected call.
        {"actions = 5", "post next", "could not run action:\n   target: T\n   name: next\n   error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        log.channel().clear();
        start(std::string(kRecorder) + c.script);
        const int top = lua_gettop(instance->state());
        instance->action(request, action("next", {}, "T"));
        EXPECT_EQ(c.seen, eval("table.concat(seen, ',')"));
        const auto logged = errors();
        if (*c.error == 0) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(1u, logged.size());
            EXPECT_EQ(0u, logged[0].find(c.error)) << logged[0];
        }
        EXPECT_EQ(top, lua_gettop(instance->state()));
    }
}

TEST_F(LuaInstanceTest, EventsRunInOrderAndDestroyStillHasTheModulesBeforeTheStateCloses)
{
    LogCapture scriptLog("LibLog");
    start(R"lua(
order = {}
events.preload = function() order[#order + 1] = "preload"; return { ignored = true } end
events.create = function() order[#order + 1] = "create" end
events.focus = function() order[#order + 1] = "focus" end
events.blur = function() order[#order + 1] = "blur" end
events.destroy = function() libs.log.info("destroy after " .. table.concat(order, ",")) end
return 42
)lua");
    instance->focus(request);
    instance->blur(AgentRequest());
    instance->destroy(AgentRequest());

    EXPECT_EQ((std::vector<std::string>{"destroy after preload,create,focus,blur"}), scriptLog.channel().texts());
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(nullptr, instance->state());
    EXPECT_THROW(instance->focus(request), Poco::NullPointerException);
    EXPECT_THROW(instance->action(request, action("next")), Poco::NullPointerException);
    EXPECT_THROW(instance->destroy(request), Poco::NullPointerException);
}

TEST_F(LuaInstanceTest, ScriptsThatDoNotLoadOrRunAreLoggedAndTheInstanceStillStops)
{
    const struct
    {
        const char* script;
        const char* error;
    } cases[] = {
        {"events.create = function() end\nthis is not lua", "could not load remote: "},
        {"x = 1\nerror('half way', 0)\ny = 2", "could not load remote: half way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        log.channel().clear();
        start(c.script);
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(0u, errors()[0].find(c.error)) << errors()[0];
        instance->action(request, action("next"));
        EXPECT_EQ(0u, errors().back().find("no handler found for action:")) << errors().back();
        instance->destroy(AgentRequest());
        EXPECT_EQ(nullptr, instance->state());
    }
    EXPECT_EQ("1", (start("x = 1\nerror('half way', 0)"), eval("x")));
}

TEST_F(LuaInstanceTest, EventFailuresAreLoggedWithTheirPrefixAndLeaveTheStackAlone)
{
    start(R"lua(
events.preload = function() error("pre", 0) end
events.create = function() error({}) end
events.focus = 5
events.blur = function() error(7, 0) end
)lua");
    instance->focus(request);
    instance->blur(request);
    const auto logged = errors();
    ASSERT_EQ(4u, logged.size());
    EXPECT_EQ("could not preload remote: pre", logged[0]);
    EXPECT_EQ("could not execute create: ", logged[1]);
    EXPECT_EQ(0u, logged[2].find("could not execute focus: ")) << logged[2];
    EXPECT_NE(std::string::npos, logged[2].find("call a number value")) << logged[2];
    EXPECT_EQ("could not execute blur: 7", logged[3]);

    // Ten thousand failing events and actions leave the stack where it was.
    const int top = lua_gettop(instance->state());
    for (int i = 0; i < 10000; ++i) {
        instance->focus(request);
        instance->action(request, action("none", {"1", "2"}));
    }
    EXPECT_EQ(top, lua_gettop(instance->state()));
}

TEST_F(LuaInstanceTest, EventsSetToANonTableAreContainedInTheProtectedCall)
{
    start("events = 5");
    const auto logged = errors();
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(0u, logged[0].find("could not preload remote: ")) << logged[0];
    EXPECT_NE(std::string::npos, logged[0].find("index")) << logged[0];
    EXPECT_EQ(0u, logged[1].find("could not execute create: ")) << logged[1];
    log.channel().clear();
    const int top = lua_gettop(instance->state());
    instance->action(request, action("next"));
    // preaction, action and postaction each fail to look their handler up.
    ASSERT_EQ(3u, errors().size());
    for (const std::string& error : errors())
        EXPECT_EQ(0u, error.find("could not execute action event:")) << error;
    EXPECT_EQ(top, lua_gettop(instance->state()));

    log.channel().clear();
    start("events = nil");
    instance->focus(request);
    instance->destroy(request);
    EXPECT_EQ(std::vector<std::string>(), errors());
}

TEST_F(LuaInstanceTest, AMissingRemoteThrowsAndLeavesNothingBuilt)
{
    LuaInstance& gone = make("events.create = function() end", "not-registered");
    EXPECT_THROW(gone.create(request), Poco::SystemException);
    EXPECT_EQ((std::vector<std::string>{"could not get remote: not-registered"}), errors());
    EXPECT_EQ(nullptr, gone.state());
    EXPECT_THROW(gone.focus(request), Poco::NullPointerException);
}

TEST_F(LuaInstanceTest, TheCurrentRequestIsTheLastEventsAndCallbacksLeaveIt)
{
    start(R"lua(
function actions.keep()
  kept = libs.timer and true
end
)lua");
    InstanceContextPtr context = getContext(instance->state());
    ASSERT_FALSE(context.isNull());
    EXPECT_EQ("ann", context->request().userName);
    const AgentRequest actionRequest(request.connectionId, "test");
    instance->action(actionRequest, action("keep"));
    EXPECT_EQ("", context->request().userName);
    EXPECT_EQ(request.connectionId, context->connectionId());
    instance->focus(AgentRequest());
    EXPECT_TRUE(context->request().connectionId.isNull());
}

TEST_F(LuaInstanceTest, CallbacksCallTheirFunctionUntilCancelledAndLogFailuresWithTheStack)
{
    start(R"lua(
count = 0
function tick() count = count + 1 end
function broken() error("tick failed", 0) end
)lua");
    lua_State* state = instance->state();
    InstanceContextPtr context = getContext(state);
    auto callbackOf = [&](const char* name) {
        lua_getglobal(state, name);
        const int reference = luaL_ref(state, LUA_REGISTRYINDEX);
        return Poco::SharedPtr<Callback>(new LuaCallback(state, context, reference, nullptr));
    };
    Poco::SharedPtr<Callback> tick = callbackOf("tick");
    Poco::SharedPtr<Callback> broken = callbackOf("broken");
    const int top = lua_gettop(state);
    instance->callback(AgentRequest(), tick, nullptr);
    instance->callback(AgentRequest(), tick, nullptr);
    for (int i = 0; i < 1000; ++i)
        instance->callback(AgentRequest(), broken, nullptr);
    instance->cancel(AgentRequest(), tick);
    instance->callback(AgentRequest(), tick, nullptr);
    EXPECT_EQ("2", eval("count"));
    EXPECT_EQ(top, lua_gettop(state));
    const auto logged = errors();
    ASSERT_EQ(1000u, logged.size());
    EXPECT_EQ(0u, logged[0].find("could not run callback:\n   error: tick failed\n   stack: \n")) << logged[0];

    log.channel().clear();
    Poco::SharedPtr<Callback> plain(new Callback(nullptr, Poco::UUID::null()));
    instance->callback(AgentRequest(), plain, nullptr);
    instance->cancel(AgentRequest(), nullptr);
    EXPECT_EQ((std::vector<std::string>{"invalid callback (fire)", "invalid callback (cancel)"}), errors());
}

TEST_F(LuaInstanceTest, TheInputRemotesActionsAreNotTraced)
{
    Poco::SharedPtr<Remote> input(new Remote);
    input->id = "Core.Input";
    server->remotes().add(input);
    make("function actions.move() end", "Core.Input").create(request);
    instance->action(request, action("move"));
    make("function actions.move() end", "core.input").create(request);
    instance->action(request, action("move"));
    const auto traces = log.channel().texts(Poco::Message::PRIO_TRACE);
    EXPECT_EQ(0, std::count(traces.begin(), traces.end(), "run: Core.Input.move"));
    EXPECT_EQ(1, std::count(traces.begin(), traces.end(), "run: core.input.move"));
}

// An instance dropped without its destroy event still closes its state.
TEST_F(LuaInstanceTest, DestructorClosesAStateThatDestroyNeverClosed)
{
    start(R"lua(
holder = newproxy(true)
getmetatable(holder).__gc = function() io.open(outPath, "w"):write("closed"):close() end
)lua");
    const std::string out = folder.file("closed.txt");
    ASSERT_EQ(0, luaL_dostring(instance->state(), ("outPath = '" + out + "'").c_str()));
    instance.reset();
    EXPECT_TRUE(Poco::File(out).exists());
}

}  // namespace
