#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/ThreadCount.h"
#include "Libs/HttpTestSupport.h"
#include "Libs/LibHttp.h"
#include "Libs/Libs.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaModule.h"
#include "LuaTestSupport.h"

namespace {

// An object type of our own, to exercise the userdata pattern.
constexpr char kCounterType[] = "Counter";
std::atomic<int> countersAlive{0};

struct Counter
{
    Counter() { ++countersAlive; }
    ~Counter() { --countersAlive; }
    int value = 0;
};

int counterNew(lua_State* L)
{
    return pushObject<Counter>(L, kCounterType, [] { return new Counter; });
}

int counterFailingNew(lua_State* L)
{
    return pushObject<Counter>(L, kCounterType, []() -> Counter* { throw Poco::IOException("no counter"); });
}

int counterIncrement(lua_State* L)
{
    Counter* counter = checkObject<Counter>(L, 1, kCounterType);
    lua_pushnumber(L, ++counter->value);
    return 1;
}

const luaL_Reg kCounterMethods[] = {
    {"increment", luaExceptionBarrier<counterIncrement>},
    {"rawIncrement", counterIncrement},
    {nullptr, nullptr},
};

const luaL_Reg kCounterFunctions[] = {
    {"new", counterNew},
    {"failing", luaExceptionBarrier<counterFailingNew>},
    {nullptr, nullptr},
};

int openCounterLibrary(lua_State* L)
{
    registerObjectType(L, kCounterType, kCounterMethods, deleteObject<Counter, kCounterType>);
    return registerLibrary(L, "counter", kCounterFunctions);
}

TEST(ModuleFramework, RegisterLibraryPushesOneTableAndSetsNoGlobal)
{
    ScriptState script;
    lua_State* L = script.get();
    EXPECT_EQ(1, openCounterLibrary(L));
    EXPECT_EQ(1, lua_gettop(L));
    lua_setglobal(L, "counters");
    EXPECT_EQ("function", script.eval("type(counters.new)"));
    EXPECT_EQ("nil", script.eval("counter"));
    EXPECT_EQ(0, lua_gettop(L));
}

TEST(ModuleFramework, ObjectsHideTheirMetatableAndAreDeletedByTheCollector)
{
    {
        ScriptState script;
        lua_State* L = script.get();
        openCounterLibrary(L);
        lua_setglobal(L, "counters");
        ASSERT_EQ("", script.run("c = counters.new() methods = getmetatable(c)"));
        EXPECT_EQ(1, countersAlive);
        EXPECT_EQ("true", script.eval("methods.increment ~= nil and methods.__gc == nil"));
        EXPECT_EQ("2", script.eval("(function() c:increment() return c:increment() end)()"));
        EXPECT_EQ("caught (...)", script.run("methods.increment({})"));
        EXPECT_NE(std::string::npos, script.run("methods.rawIncrement(io.stdout)").find("Counter expected"));
        EXPECT_EQ("I/O error: no counter", script.run("counters.failing()"));
        EXPECT_EQ("", script.run("c = nil methods = nil collectgarbage() collectgarbage()"));
        EXPECT_EQ(0, countersAlive);
        ASSERT_EQ("", script.run("kept = counters.new()"));
        EXPECT_EQ(1, countersAlive);
    }
    EXPECT_EQ(0, countersAlive);
}

TEST(ModuleFramework, GetContextCopiesTheInstancePointer)
{
    ScriptState script;
    const long before = script.context().referenceCount();
    {
        InstanceContextPtr copy = getContext(script.get());
        EXPECT_EQ(script.context().get(), copy.get());
        EXPECT_EQ(before + 1, script.context().referenceCount());
    }
    EXPECT_EQ(before, script.context().referenceCount());
    EXPECT_EQ(0, lua_gettop(script.get()));
    EXPECT_EQ("Test.Remote", getContext(script.get())->remoteId());

    lua_pushnil(script.get());
    lua_setglobal(script.get(), "context");
    try {
        getContext(script.get());
        FAIL() << "no exception";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("Exception: context not available at current execution state", e.displayText());
    }
    EXPECT_EQ(0, lua_gettop(script.get()));
}

TEST(ModuleFramework, ModuleFunctionsReportAMissingOrEmptyContext)
{
    ScriptState empty(false);
    EXPECT_EQ("Null pointer", empty.run("libs.screen.monitors()"));
    empty.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", empty.run("libs.screen.monitors()"));

    // A script that puts another userdata into the global does not have it taken for one.
    ScriptState script;
    for (const char* other : {"io.stdout", "newproxy()"}) {
        script.run(std::string("context = ") + other);
        EXPECT_EQ("Exception: context not available at current execution state", script.run("libs.screen.monitors()"))
            << other;
    }
}

// Values of a fired callback, and the pusher that knows them.
struct NumberArgs : CallbackArgs
{
    explicit NumberArgs(double number) : number(number) {}
    double number;
};

int pushNumber(lua_State* L, const CallbackArgs* args)
{
    const NumberArgs* numbers = dynamic_cast<const NumberArgs*>(args);
    if (!numbers) return 0;
    lua_pushnumber(L, numbers->number);
    return 1;
}

// A module function that keeps its Lua function argument as a callback.
Poco::SharedPtr<Callback> kept;

int keepCallback(lua_State* L)
{
    InstanceContextPtr context = requireContext(L);
    lua_pushvalue(L, 1);
    const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    kept = new LuaCallback(L, context, reference, pushNumber);
    return 0;
}

// The thread that last ran `where` from Lua.
std::thread::id calledOn;

int where(lua_State*)
{
    calledOn = std::this_thread::get_id();
    return 0;
}

class LuaCallbackTest : public ::testing::Test
{
protected:
    LuaCallbackTest()
    {
        lua_register(script.get(), "keep", luaExceptionBarrier<keepCallback>);
        lua_register(script.get(), "where", where);
    }
    ~LuaCallbackTest() override
    {
        script.loop().drain();
        kept = nullptr;
    }

    // Fires from a thread of its own, as a timer or socket thread would, and waits.
    void fireFromAnotherThread(Poco::SharedPtr<CallbackArgs> args)
    {
        std::thread([&] { Callback::fire(kept, args); }).join();
        script.loop().drain();
    }

    ScriptState script;
};

TEST_F(LuaCallbackTest, FiresOnTheEventLoopWithItsValues)
{
    ASSERT_EQ("", script.run("calls = {} keep(function(n) calls[#calls + 1] = tostring(n) end)"));
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(script.context()->instanceId(), kept->instanceId());
    fireFromAnotherThread(new NumberArgs(7));
    fireFromAnotherThread(nullptr);
    fireFromAnotherThread(new CallbackArgs);
    EXPECT_EQ("7,nil,nil", script.eval("table.concat(calls, ',')"));
    EXPECT_EQ(0, lua_gettop(script.get()));

    ASSERT_EQ("", script.run("keep(function() where() end)"));
    fireFromAnotherThread(nullptr);
    EXPECT_EQ(script.loop().threadId(), calledOn);
}

TEST_F(LuaCallbackTest, RecordsTheStackWhereItWasMade)
{
    ASSERT_EQ("", script.run("local function register() keep(print) end\nregister()"));
    const std::string& stack = static_cast<LuaCallback&>(*kept).stack();
    EXPECT_EQ(0u, stack.find("[0] [C]:-1 -- keep [C]\n")) << stack;
    EXPECT_NE(std::string::npos, stack.find("[1] [string \"local function register() keep(print) end...\"]:1 -- "
                                            "register [Lua]\n"))
        << stack;
    EXPECT_NE(std::string::npos, stack.find("[2] ")) << stack;
}

TEST_F(LuaCallbackTest, LogsAFailingCallAndKeepsTheCallback)
{
    LogCapture capture("LuaInstance");
    ASSERT_EQ("", script.run("keep(function() error('tick failed', 0) end)"));
    for (int i = 0; i < 1000; ++i) Callback::fire(kept, nullptr);
    script.loop().drain();
    const auto errors = capture.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1000u, errors.size());
    EXPECT_EQ("could not run callback:\n   error: tick failed\n   stack: \n" + static_cast<LuaCallback&>(*kept).stack(),
              errors.front());
    EXPECT_EQ(0, lua_gettop(script.get()));
}

TEST_F(LuaCallbackTest, AFireAfterItsCancelCallsNothing)
{
    ASSERT_EQ("", script.run("calls = 0 keep(function() calls = calls + 1 end)"));
    Poco::SharedPtr<Callback> first = kept;
    Callback::fire(first, nullptr);
    Callback::cancel(first);
    Callback::fire(first, nullptr);
    script.loop().drain();
    EXPECT_TRUE(static_cast<LuaCallback&>(*first).cancelled());
    // The released registry slot goes to the next function; the old callback must not reach it.
    ASSERT_EQ("", script.run("other = 0 keep(function() other = other + 1 end)"));
    Callback::fire(first, nullptr);
    script.loop().drain();
    EXPECT_EQ("1", script.eval("calls"));
    EXPECT_EQ("0", script.eval("other"));
}

TEST(Callback, EmptyPointersAndEmptyContextsAreHandled)
{
    Callback::fire(Poco::SharedPtr<Callback>(), new CallbackArgs);
    Callback::cancel(Poco::SharedPtr<Callback>());
    ScriptState script;
    EXPECT_THROW(LuaCallback(script.get(), InstanceContextPtr(), LUA_NOREF, nullptr), Poco::NullPointerException);
}

// A sink that notes in shared counters, which outlive it, every call and every call
// that reached it after it was gone.
class NotingSink : public CallbackSink
{
public:
    NotingSink(std::atomic<int>& calls, std::atomic<int>& late, std::atomic<bool>& gone)
        : _calls(calls), _late(late), _gone(gone)
    {
    }
    ~NotingSink() override
    {
        revokeCallbacks();
        _gone = true;
    }
    void fireCallback(Poco::SharedPtr<Callback>, Poco::SharedPtr<CallbackArgs>) override { note(); }
    void cancelCallback(Poco::SharedPtr<Callback>) override { note(); }

private:
    void note()
    {
        ++_calls;
        if (_gone) ++_late;
    }
    std::atomic<int>& _calls;
    std::atomic<int>& _late;
    std::atomic<bool>& _gone;
};

TEST(Callback, AFireAfterItsSinkIsGoneDoesNothing)
{
    std::atomic<int> calls{0}, late{0};
    std::atomic<bool> gone{false}, stop{false};
    const Poco::UUID id("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    auto sink = std::make_unique<NotingSink>(calls, late, gone);
    Poco::SharedPtr<Callback> callback(new Callback(sink.get(), id));
    Callback::fire(callback, nullptr);
    EXPECT_EQ(1, calls.load());

    // Threads that outlive the sink, as an HTTP task left to its reaper does, keep firing.
    std::vector<std::thread> firers;
    for (int i = 0; i < 4; ++i)
        firers.emplace_back([&] {
            while (!stop) {
                Callback::fire(callback, new CallbackArgs);
                Callback::cancel(callback);
            }
        });
    ASSERT_TRUE(eventually([&] { return calls > 100; }));
    sink.reset();
    const int atEnd = calls;
    stop = true;
    for (std::thread& firer : firers) firer.join();
    EXPECT_EQ(0, late.load());
    EXPECT_EQ(atEnd, calls.load());
}

TEST(Libs, StatesBelongToTheirOwner)
{
    TestEventLoop loop;
    QueueingCallbackSink sink(loop);
    FakeScriptHost host(sink);
    Libs libs(&host);
    EXPECT_EQ(&host, libs.owner());
    EXPECT_EQ(&host, libs.log().owner());
    EXPECT_EQ(&host, libs.screen().owner());
    EXPECT_EQ("Lib", libs.log().logger().name());
}

// A loopback URL on which nothing listens: requests to it fail at once, without any
// thread of a test server in the count.
std::string refusedUrl()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(socket.address().port()) + "/";
    socket.close();
    return url;
}

TEST(Libs, StartNoThreadBeforeTheFirstTimerOrAsynchronousRequest)
{
    const std::string url = refusedUrl();
    // A thread started and ended first: a sanitizer's runtime starts a thread of its
    // own with the first one, which must not count against the modules.
    std::thread([] {}).join();
    const int base = processThreadCount();
    {
        ScriptState script;  // adds its test event loop's thread
        LoopScript loop(script);
        Libs& libs = script.context()->libs();
        EXPECT_EQ(base + 1, processThreadCount());

        // The synchronous form runs on the calling thread: still no pool.
        EXPECT_NE("", loop.run("libs.http.get('" + url + "')"));
        EXPECT_FALSE(libs.http().started());
        EXPECT_EQ(base + 1, processThreadCount());

        ASSERT_EQ("", loop.run("libs.timer.timeout(function() end, 60000) libs.timer.interval(function() end, 60000)"));
        EXPECT_TRUE(libs.timer().started());
        EXPECT_EQ(base + 2, processThreadCount());

        ASSERT_EQ("", loop.run("libs.http.get('" + url + "', function(e) failed = e end)"));
        EXPECT_TRUE(libs.http().started());
        EXPECT_NE("nil", loop.await("failed ~= nil", "failed"));
        EXPECT_EQ(base + 2 + LibHttp::kMinThreads, processThreadCount());
    }
    // The pool and the timer thread end with their state.
    EXPECT_EQ(base, processThreadCount());
}

} // namespace
