// The agent's road of one action (Agent::runAction, event loop, LuaInstance, script)
// beside the bare LuaJIT dispatch of the same action (look-up and protected call) in
// one run; the script guard's cost on an action that computes; then the memory of one
// loaded Lua instance beside a bare LuaJIT state with the standard libraries and the
// same script (no module of ours), and the threads of 200 loaded instances.

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "App/EngineConfig2.h"
#include "App/TempFolder.h"
#include "Fakes/ThreadCount.h"
#include "Libs/InstanceContext.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/ScriptGuard.h"
#include "Remotes/Remotes.h"
#include "Server/Agent.h"
#include "Server/EventHandler.h"
#include "Server/LuaInstance.h"
#include "Server/Server.h"
#include "Util/ThreadCpuFloor.h"
#include "PairedBench.h"

namespace {

const char* const kScript = "n = 0\nfunction actions.tick() n = n + 1 end\n";
const int kBatch = 1000;

// Makes Lua instances of the bench script and remembers them (for their states).
class BenchFactory : public Factory
{
public:
    explicit BenchFactory(const std::string& script) : _script(script) {}

    Poco::SharedPtr<Instance> create(Server& server, const Poco::UUID& id, const std::string& remoteId) override
    {
        auto* instance = new LuaInstance(server, id, remoteId, Poco::Path(_script));
        made.push_back(instance);
        return instance;
    }

    std::vector<LuaInstance*> made;

private:
    std::string _script;
};

// A server that is never started, with one registered remote "bench" and an Agent.
struct World
{
    World()
    {
        TempFolder::write(folder.file("remote.lua"), kScript);
        for (const char* key : {"interfaces.tcp.enable", "interfaces.udp.enable", "interfaces.http.enable",
                                "interfaces.bt.enable", "interfaces.ad.enable"})
            engine.config().set(key, false);
        server = std::make_unique<Server>(engine);
        factory = new BenchFactory(folder.file("remote.lua"));
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = "bench";
        remote->factory = factory;
        server->remotes().add(remote);
        agent = std::make_unique<Agent>(*server);
        agent->start();
    }
    ~World()
    {
        agent->stop();
        agent.reset();
    }

    // Returns once the event loop has run everything queued before.
    void drain()
    {
        struct Mark : EventHandler
        {
            explicit Mark(Poco::Event& done) : EventHandler(nullptr, AgentRequest()), _done(done) {}
            void handle() override { _done.set(); }
            Poco::Event& _done;
        };
        Poco::Event done;
        agent->eventLoop().enqueue(Poco::UUIDGenerator::defaultGenerator().create(), new Mark(done));
        done.wait();
    }

    TempFolder folder;
    Engine engine;
    std::unique_ptr<Server> server;
    Poco::SharedPtr<BenchFactory> factory;
    std::unique_ptr<Agent> agent;
};

World& world()
{
    static World instance;
    return instance;
}

Action tick()
{
    Action action;
    action.setName("tick");
    return action;
}

// A state with the script alone, called as directly as LuaJIT allows.
void BM_BareDispatch(benchmark::State& bench)
{
    lua_State* state = luaL_newstate();
    luaL_openlibs(state);
    luaL_dostring(state, (std::string("actions = {}\n") + kScript).c_str());
    const std::string name = "tick";
    for (auto _ : bench) {
        for (int i = 0; i < kBatch; ++i) {
            const int top = lua_gettop(state);
            lua_getfield(state, LUA_GLOBALSINDEX, "actions");
            lua_pushlstring(state, name.data(), name.size());
            lua_gettable(state, -2);
            if (lua_pcall(state, 0, 0, 0) != 0)
                bench.SkipWithError("script failed");
            lua_settop(state, top);
        }
    }
    bench.SetItemsProcessed(bench.iterations() * kBatch);
    lua_close(state);
}
BENCHMARK(BM_BareDispatch)->UseRealTime();

// The instance's own dispatch (preaction, the action's function, postaction), called
// on this thread.
void BM_InstanceAction(benchmark::State& bench)
{
    World& w = world();
    const Poco::UUID connection = Poco::UUIDGenerator::defaultGenerator().create();
    w.agent->loadRemote(AgentRequest(connection, "bench"));
    w.drain();
    LuaInstance* instance = w.factory->made.back();
    const Action action = tick();
    const AgentRequest request(connection, "bench");
    for (auto _ : bench)
        for (int i = 0; i < kBatch; ++i)
            instance->action(request, action);
    bench.SetItemsProcessed(bench.iterations() * kBatch);
}
BENCHMARK(BM_InstanceAction)->UseRealTime();

// Agent::runAction on this thread, the script on the event loop: a batch is done when
// the loop has run it all.
void BM_AgentRunAction(benchmark::State& bench)
{
    World& w = world();
    const AgentRequest request(Poco::UUIDGenerator::defaultGenerator().create(), "bench");
    const Action action = tick();
    w.agent->runAction(request, action);
    w.drain();
    for (auto _ : bench) {
        for (int i = 0; i < kBatch; ++i)
            w.agent->runAction(request, action);
        w.drain();
    }
    bench.SetItemsProcessed(bench.iterations() * kBatch);
}
BENCHMARK(BM_AgentRunAction)->UseRealTime();

// The cost of the script guard on an action that computes (1000 loop turns): a bare
// state with the JIT compiler (the instances' state before the guard), a bare state
// interpreting, and a guarded state (interpreter, count hook, counting allocator).
enum class LoopState
{
    Jit,
    Interpreter,
    Guarded
};

void BM_ComputingAction(benchmark::State& bench, LoopState mode)
{
    std::unique_ptr<ScriptGuard> guard;
    lua_State* state = nullptr;
    if (mode == LoopState::Guarded) {
        guard = std::make_unique<ScriptGuard>(ScriptLimits{ScriptLimits::kDefaultBudgetMs, 256u << 20});
        state = guard->newState();
    } else {
        state = luaL_newstate();
    }
    luaL_openlibs(state);
    if (mode == LoopState::Guarded)
        ScriptGuard::lockDown(state);
    else if (mode == LoopState::Interpreter)
        luaJIT_setmode(state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    luaL_dostring(state, "n = 0 function work() local s = 0 for i = 1, 1000 do s = s + i % 7 end n = n + s end");
    // Guarded actions run on the event loop's thread, whose watchdog notes its CPU floor:
    // a run starts counting there without reading the clock.
    const auto floor = std::make_shared<ThreadCpuFloor>();
    floor->note(ThreadCpuClock::spentHere());
    ThreadCpuFloor::useHere(floor);
    for (auto _ : bench) {
        lua_getfield(state, LUA_GLOBALSINDEX, "work");
        if (ScriptGuard::call(state, 0, 0) != 0)
            bench.SkipWithError("script failed");
        lua_settop(state, 0);
    }
    bench.SetItemsProcessed(bench.iterations());
    ThreadCpuFloor::useHere(nullptr);
    ScriptGuard::close(state);
}
BENCHMARK_CAPTURE(BM_ComputingAction, jit, LoopState::Jit)->UseRealTime();
BENCHMARK_CAPTURE(BM_ComputingAction, interpreter, LoopState::Interpreter)->UseRealTime();
BENCHMARK_CAPTURE(BM_ComputingAction, guarded, LoopState::Guarded)->UseRealTime();

size_t mallocBytes()
{
    return mallinfo2().uordblks;
}

size_t luaBytes(lua_State* state)
{
    return static_cast<size_t>(lua_gc(state, LUA_GCCOUNT, 0)) * 1024 + lua_gc(state, LUA_GCCOUNTB, 0);
}

// Bytes per loaded instance through the agent (malloc'd bytes plus each Lua heap),
// beside a bare LuaJIT state with the standard libraries running the same script; and
// the threads of the process before and with 200 idle loaded instances.
void measureMemoryAndThreads()
{
    const int count = 200;
    World& w = world();
    w.agent->stopAll();
    w.factory->made.clear();
    const int threadsBefore = processThreadCount();
    const size_t before = mallocBytes();
    for (int i = 0; i < count; ++i)
        w.agent->loadRemote(AgentRequest(Poco::UUIDGenerator::defaultGenerator().create(), "bench"));
    w.drain();
    const int threadsLoaded = processThreadCount();
    // Both heaps are LuaJIT's own arenas (the script guard only counts in front of
    // them), outside the malloc figure: added from each state's count.
    size_t lua = 0;
    for (LuaInstance* instance : w.factory->made)
        lua += luaBytes(instance->state());
    const double perInstance = double(mallocBytes() - before + lua) / count;

    std::vector<lua_State*> bare;
    const std::string script = std::string("actions = {}\n") + kScript;
    const size_t bareBefore = mallocBytes();
    for (int i = 0; i < count; ++i) {
        bare.push_back(luaL_newstate());
        luaL_openlibs(bare.back());
        luaL_dostring(bare.back(), script.c_str());
    }
    size_t bareLua = 0;
    for (lua_State* state : bare)
        bareLua += luaBytes(state);
    const double perBare = double(mallocBytes() - bareBefore + bareLua) / count;
    for (lua_State* state : bare)
        lua_close(state);
    std::printf("\nmemory per loaded instance: %.0f bytes; bare LuaJIT state with the standard libraries and "
                "the same script: %.0f bytes; ratio %.2fx (goal <= 1.5)\n",
                perInstance, perBare, perInstance / perBare);
    std::printf("threads: %d before, %d with %d idle loaded instances (%+d)\n", threadsBefore, threadsLoaded, count,
                threadsLoaded - threadsBefore);
    w.agent->stopAll();
}

}  // namespace

int main(int argc, char** argv)
{
    PairedBench bench;
    if (!bench.initialize(&argc, argv))
        return 1;
    bench.add("BM_AgentRunAction/real_time", "BM_BareDispatch/real_time");
    bench.add("BM_InstanceAction/real_time", "BM_BareDispatch/real_time");
    bench.add("BM_ComputingAction/guarded/real_time", "BM_ComputingAction/interpreter/real_time");
    bench.add("BM_ComputingAction/guarded/real_time", "BM_ComputingAction/jit/real_time");
    bench.run();
    benchmark::Shutdown();

    const double bare = bench.median("BM_BareDispatch/real_time") * 1e9 / kBatch;
    const double agent = bench.median("BM_AgentRunAction/real_time") * 1e9 / kBatch;
    const double instance = bench.median("BM_InstanceAction/real_time") * 1e9 / kBatch;
    if (bare > 0 && agent > 0) {
        std::printf("\nper action (medians): agent %.0f ns (%.0f actions/s), instance alone %.0f ns, bare dispatch "
                    "%.0f ns\n",
                    agent, 1e9 / agent, instance, bare);
        std::printf("agent over bare dispatch: %.2fx\n", agent / bare);
    }
    measureMemoryAndThreads();
    return 0;
}
