// Script layer: an action call through the exception barrier and pushExtra beside the
// bare Lua calls it wraps, the memory of a prepared instance state beside a bare state
// running the same script (ratios printed after the table), the text conversions of
// the buffer and data modules at growing sizes, and 8 MiB from a fast peer through a
// script socket's 1 KiB data events beside plain reads of the same size.
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <Poco/Delegate.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/FakeScriptHost.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaState.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/SimpleSocket.h"
#include "PairedBench.h"

namespace {

const char* const kScript = R"(
actions = actions or {}
events = events or {}
local count = 0
function actions.next(a, b, c) count = count + 1 end
function actions.previous() count = count - 1 end
function actions.volume(level) count = level end
events.create = function() count = 0 end
events.focus = function() end
)";

// A Lua state prepared as an instance prepares it, with its context and host.
struct InstanceState
{
    InstanceState()
        : sink(loop),
          host(sink),
          context(new InstanceContext(host, "Bench.Remote", Poco::UUID(), AgentRequest(), Poco::Path("/tmp/bench/remote.lua"))),
          state(newLuaState())
    {
        lua_State* L = state.get();
        luaL_openlibs(L);
        setupGlobals(L, &context, context->folder());
        openLibraries(L);
        addPackagePath(L, context->folder());
        luaL_dostring(L, kScript);
    }

    TestEventLoop loop;
    QueueingCallbackSink sink;
    FakeScriptHost host;
    InstanceContextPtr context;
    LuaState state;
};

struct BareState
{
    BareState() : state(newLuaState())
    {
        luaL_openlibs(state.get());
        luaL_dostring(state.get(), kScript);
    }
    LuaState state;
};

const std::string kExtras[3] = {"1", "true", "abc"};

int callNext(lua_State* L)
{
    lua_getfield(L, LUA_GLOBALSINDEX, "actions");
    lua_getfield(L, -1, "next");
    for (const std::string& extra : kExtras) pushExtra(L, extra);
    lua_call(L, 3, 0);
    lua_pop(L, 1);
    return 0;
}

void BM_ActionThroughBarrier(benchmark::State& run)
{
    InstanceState instance;
    lua_State* L = instance.state.get();
    for (auto _ : run) {
        lua_pushcfunction(L, luaExceptionBarrier<callNext>);
        if (lua_pcall(L, 0, 0, 0) != 0) run.SkipWithError(lua_tostring(L, -1));
    }
}
BENCHMARK(BM_ActionThroughBarrier);

void BM_ActionBare(benchmark::State& run)
{
    BareState bare;
    lua_State* L = bare.state.get();
    for (auto _ : run) {
        lua_getfield(L, LUA_GLOBALSINDEX, "actions");
        lua_getfield(L, -1, "next");
        for (const std::string& extra : kExtras) lua_pushstring(L, extra.c_str());
        if (lua_pcall(L, 3, 0, 0) != 0) run.SkipWithError(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}
BENCHMARK(BM_ActionBare);

// One module call on a text of range(0) MiB, built once from `piece` outside the timing;
// the dead buffers are collected within it. Bytes per second stay flat as the text
// grows when the call is linear.
void runOnText(benchmark::State& run, const char* piece, const char* call)
{
    InstanceState instance;
    lua_State* L = instance.state.get();
    const std::string build = "s = string.rep('" + std::string(piece) + "', " + std::to_string(run.range(0)) +
                              " * 1048576 / #'" + piece + "')";
    if (luaL_dostring(L, build.c_str()) != 0 || luaL_loadstring(L, call) != 0) {
        run.SkipWithError(lua_tostring(L, -1));
        return;
    }
    const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : run) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
        if (lua_pcall(L, 0, 0, 0) != 0) run.SkipWithError(lua_tostring(L, -1));
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * run.range(0) * 1048576);
}

void BM_WriteStringAscii(benchmark::State& run)
{
    runOnText(run, "ascii text ", "libs.buffer.new():writestring(s) collectgarbage()");
}
BENCHMARK(BM_WriteStringAscii)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_WriteStringLatin1(benchmark::State& run)
{
    runOnText(run, "h\\195\\169", "libs.buffer.new('latin1'):writestring(s) collectgarbage()");
}
BENCHMARK(BM_WriteStringLatin1)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_ToBase64(benchmark::State& run)
{
    runOnText(run, "bytes", "libs.data.tobase64(s)");
}
BENCHMARK(BM_ToBase64)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

const std::size_t kDownload = 8 << 20;

// A loopback listener that sends kDownload bytes to the first connection and closes it.
class Sender
{
public:
    Sender() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        _thread = std::thread([this] {
            Poco::Net::StreamSocket client = _listener.acceptConnection();
            const std::string bytes(kDownload, 'x');
            client.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
            client.shutdownSend();
            char rest[64];
            while (client.receiveBytes(rest, sizeof rest) > 0) {
            }
        });
    }
    ~Sender() { _thread.join(); }
    Poco::UInt16 port() const { return _listener.address().port(); }

private:
    Poco::Net::ServerSocket _listener;
    std::thread _thread;
};

// The event loop's part as a socket's data reaches a script: each event's hold is handed
// to another thread, which lets go of it as a callback that has run does.
class HoldTaker
{
public:
    HoldTaker()
    {
        _thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(_mutex);
            for (;;) {
                _ready.wait(lock, [this] { return !_holds.empty() || _closed; });
                if (_holds.empty()) return;
                _holds.pop_front();
            }
        });
    }
    ~HoldTaker()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
        }
        _ready.notify_one();
        _thread.join();
    }
    void onData(SimpleSocket::DataArgs& args)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _bytes += args.data.size();
        _holds.push_back(args.hold);
        _ready.notify_one();
    }
    void onClosed(SimpleSocket::ClosedArgs&)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;
        _done.notify_one();
    }
    std::size_t waitForEnd()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _done.wait(lock, [this] { return _ended; });
        return _bytes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _ready;
    std::condition_variable _done;
    std::deque<SimpleSocket::ReadHold> _holds;
    std::size_t _bytes = 0;
    bool _ended = false;
    bool _closed = false;
    std::thread _thread;
};

void BM_SocketDownload(benchmark::State& run)
{
    for (auto _ : run) {
        Sender sender;
        HoldTaker taker;
        SimpleSocket socket;
        socket.dataEvent += Poco::delegate(&taker, &HoldTaker::onData);
        socket.closedEvent += Poco::delegate(&taker, &HoldTaker::onClosed);
        socket.connect("127.0.0.1", sender.port());
        if (taker.waitForEnd() != kDownload) run.SkipWithError("bytes lost");
        socket.close();
        socket.dataEvent -= Poco::delegate(&taker, &HoldTaker::onData);
        socket.closedEvent -= Poco::delegate(&taker, &HoldTaker::onClosed);
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * kDownload));
}
BENCHMARK(BM_SocketDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read in reads of the same size on one thread, without events.
void BM_SocketDownloadPlain(benchmark::State& run)
{
    for (auto _ : run) {
        Sender sender;
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", sender.port()));
        char buffer[SimpleSocket::kReadSize];
        std::size_t bytes = 0;
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
        socket.shutdownSend();
        if (bytes != kDownload) run.SkipWithError("bytes lost");
    }
    run.SetBytesProcessed(static_cast<int64_t>(run.iterations() * kDownload));
}
BENCHMARK(BM_SocketDownloadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t luaBytes(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

// The Lua heap of one state (LuaJIT allocates it itself, out of malloc's sight) and the
// malloc heap growth per state (context, module states), with `count` states alive.
template <class State>
void measure(int count, double& heapPerState, double& luaPerState)
{
    const std::size_t before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<State>> states;
    for (int i = 0; i < count; ++i) states.emplace_back(new State);
    for (auto& s : states) lua_gc(s->state.get(), LUA_GCCOLLECT, 0);
    heapPerState = static_cast<double>(mallinfo2().uordblks - before) / count;
    luaPerState = static_cast<double>(luaBytes(states.front()->state.get()));
}

} // namespace

int main(int argc, char** argv)
{
    PairedBench bench;
    if (!bench.initialize(&argc, argv)) return 1;
    bench.add("BM_ActionThroughBarrier", "BM_ActionBare");
    bench.add("BM_SocketDownload/real_time", "BM_SocketDownloadPlain/real_time");
    bench.run();
    const PairedBench::Result action = bench.result("BM_ActionThroughBarrier", "BM_ActionBare");
    if (action.rounds > 0)
        std::printf("\naction through barrier + pushExtra x3 / bare getfield + pushstring x3 + pcall: %.2f (goal <= 2)\n",
                    action.ratio);

    const PairedBench::Result download = bench.result("BM_SocketDownload/real_time", "BM_SocketDownloadPlain/real_time");
    if (download.rounds > 0)
        std::printf("8 MiB through 1 KiB data events, each hold let go on another thread / plain 1 KiB reads: %.2f "
                    "(%.0f ms, %.1f us per event)\n",
                    download.ratio, download.subject * 1e3, download.subject * 1e6 / (kDownload / 1024));

    double instanceHeap = 0, instanceLua = 0, bareHeap = 0, bareLua = 0;
    measure<BareState>(50, bareHeap, bareLua);
    measure<InstanceState>(50, instanceHeap, instanceLua);
    std::printf("prepared instance state: Lua heap %.0f B + native heap %.0f B\n", instanceLua, instanceHeap);
    std::printf("bare state + same script: Lua heap %.0f B + native heap %.0f B\n", bareLua, bareHeap);
    std::printf("memory ratio (Lua + native): %.2f (goal <= 1.5)\n",
                (instanceLua + instanceHeap) / (bareLua + bareHeap));
    return 0;
}
