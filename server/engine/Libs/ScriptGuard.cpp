#include "Libs/ScriptGuard.h"

#include <cstring>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include <Poco/NumberParser.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Libs/ShellCommands.h"
#include "Libs/TextLoader.h"
#include "Util/BlockingSection.h"
#include "Util/ThreadCpuFloor.h"

namespace {

// Instructions between two runs of the hook, and hook runs between two looks at the
// clock. The deepest C re-entry seen (string.gsub: about 9 KiB of C stack for 7
// instructions) uses well under the margin below in one step.
const int kHookStep = 100;
const int kClockStep = 10;
// How old a run is when the hook first reads the thread's CPU clock (a system call, which
// a short run never pays): what the run computed before is at most that much.
const std::int64_t kFirstLookMs = 5;
// C stack kept free below the deepest point a script may reach: room for the C
// functions it calls, which the hook does not see, and for unwinding the error.
const std::size_t kStackMargin = 1024 * 1024;

// The two errors the guard raises are values of their own, not strings:
// coroutine.wrap prefixes a string error with a position at every level it crosses,
// and the error of a deep coroutine recursion grew to megabytes, copied once per
// level, until the heap ran out. A script's tostring gives their text; the guarded
// call hands its caller the text. The registry holds each under its key's address.
enum Stop : int
{
    kStackStop = 0,
    kBudgetStop = 1
};
const char kStopKeys[2] = {0, 0};
const char* const kStopType = "script guard stop";

// Milliseconds of the coarse monotonic clock: a few ms of resolution is plenty for a
// budget, and reading it costs next to nothing, where the precise clock is a syscall
// on some virtual machines and weighed on every action.
std::int64_t nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How far a reading of that clock may lag behind the precise one, in whole ms: the time
// between two readings is short of the true time by at most that (and 1 ms of rounding).
std::int64_t coarseResolutionMs()
{
    static const std::int64_t resolution = [] {
        timespec step{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &step) != 0)
            return std::int64_t(10);
        return static_cast<std::int64_t>(step.tv_sec) * 1000 + (step.tv_nsec + 999999) / 1000000;
    }();
    return resolution;
}

std::int64_t toMs(ThreadCpuClock::Duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The lowest address a guarded script may reach on this thread's C stack, or null
// when the thread's stack is unknown.
const char* stackFloor()
{
    thread_local const char* floor = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0)
            return static_cast<const char*>(nullptr);
        void* low = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0 && low && size > 0;
        pthread_attr_destroy(&attributes);
        if (!known)
            return static_cast<const char*>(nullptr);
        return static_cast<const char*>(low) + std::min(kStackMargin, size / 4);
    }();
    return floor;
}

int collectGarbage(lua_State* state)
{
    lua_gc(state, LUA_GCCOLLECT, 0);
    return 0;
}

// Pushes the text of one stop.
void pushStopText(lua_State* state, int stop)
{
    if (stop == kStackStop) {
        lua_pushliteral(state, "C stack overflow");
        return;
    }
    ScriptGuard* guard = ScriptGuard::of(state);
    lua_pushfstring(state, "script ran longer than %d ms", guard ? static_cast<int>(guard->limits().budgetMs) : 0);
}

// The stop that the value at `index` stands for, or -1 for any other value.
int stopAt(lua_State* state, int index)
{
    if (index < 0)
        index = lua_gettop(state) + index + 1;
    void* stop = lua_touserdata(state, index);
    if (!stop || !lua_getmetatable(state, index))
        return -1;
    luaL_getmetatable(state, kStopType);
    const bool ours = lua_rawequal(state, -1, -2) != 0;
    lua_pop(state, 2);
    return ours ? *static_cast<int*>(stop) : -1;
}

int stopToString(lua_State* state)
{
    pushStopText(state, stopAt(state, 1));
    return 1;
}

// Pushes the value of one stop (made by newState, so nothing is allocated here).
void pushStop(lua_State* state, int stop)
{
    lua_pushlightuserdata(state, const_cast<char*>(&kStopKeys[stop]));
    lua_rawget(state, LUA_REGISTRYINDEX);
}

// jit.on() and jit.on(nil) switch the compiler on for the whole state: refused. The
// forms for one function (jit.on(f [, recursive]), jit.on(true [, recursive])) set
// the function's flag as LuaJIT's own does, which compiles nothing while the engine is
// off. No closure over LuaJIT's function: the debug library would hand it out.
int jitOn(lua_State* state)
{
    if (lua_isnoneornil(state, 1))
        return 0;
    int index = 0;
    if (lua_isfunction(state, 1))
        index = 1;
    else if (!lua_isboolean(state, 1) || !lua_toboolean(state, 1))
        return luaL_typerror(state, 1, "function");
    int mode = LUAJIT_MODE_ON | LUAJIT_MODE_FUNC;
    if (lua_isboolean(state, 2))
        mode = LUAJIT_MODE_ON | (lua_toboolean(state, 2) ? LUAJIT_MODE_ALLFUNC : LUAJIT_MODE_ALLSUBFUNC);
    if (luaJIT_setmode(state, index, mode) != 1)
        return luaL_typerror(state, 1, "function");
    return 0;
}

// The count hook is one for the whole state, coroutines included: a script's hook would
// take its place. A call that clears the hooks does nothing: the guard's hook stays and
// the script goes on (some remotes make it at their top level). It clears, as the
// standard library reads it, with no hook function (no argument, nil, or a coroutine
// alone) or with a hook on no event (a mask without "c", "r" or "l" and no count).
int refuseSetHook(lua_State* state)
{
    const int hookArgument = lua_type(state, 1) == LUA_TTHREAD ? 2 : 1;
    if (lua_isnoneornil(state, hookArgument))
        return 0;
    if (lua_isfunction(state, hookArgument) && lua_type(state, hookArgument + 1) == LUA_TSTRING)
    {
        const char* mask = lua_tostring(state, hookArgument + 1);
        const lua_Integer count =
            lua_isnumber(state, hookArgument + 2) ? lua_tointeger(state, hookArgument + 2) : 0;
        if (std::strpbrk(mask, "crl") == nullptr && count <= 0)
            return 0;
    }
    return luaL_error(state, "debug.sethook is not available: the script guard's hook stays in place");
}

// What a state without a hook of the script's own reports: no function, no mask, no count.
int reportNoHook(lua_State* state)
{
    lua_pushnil(state);
    lua_pushliteral(state, "");
    lua_pushinteger(state, 0);
    return 3;
}

// Sets `table`.`name` to `function` when the global `table` is a table.
void replaceField(lua_State* state, const char* table, const char* name, lua_CFunction function)
{
    lua_getfield(state, LUA_GLOBALSINDEX, table);
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, function);
        lua_setfield(state, -2, name);
    }
    lua_pop(state, 1);
}

// The guard whose call runs innermost on this thread.
thread_local ScriptGuard* t_current = nullptr;

std::int64_t configuredNumber(const Json::Value& value, std::int64_t fallback, std::int64_t most)
{
    double number = -1;
    if (value.isNumeric()) {
        number = value.asDouble();
    } else if (value.isString()) {
        if (!Poco::NumberParser::tryParseFloat(value.asString(), number))
            number = -1;
    }
    if (!(number >= 0))
        return fallback;
    return static_cast<std::int64_t>(std::min(number, static_cast<double>(most)));
}

}  // namespace

ScriptLimits ScriptLimits::configured()
{
    // Bounds that keep the arithmetic in range: about 24 days, 1 TiB or what size_t
    // holds (4095 MiB where it has 32 bits, where 4096 MiB << 20 would wrap to 0, that
    // is no limit at all).
    const std::int64_t mostMs = std::numeric_limits<std::int32_t>::max();
    const std::int64_t mostMiB = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::uint64_t(1) << 20, std::numeric_limits<std::size_t>::max() >> 20));
    ScriptLimits limits;
    Json::Value timeout;
    Json::Value memory;
    if (Engine::instance) {
        timeout = Engine::instance->config().value(Setting::ScriptTimeout);
        memory = Engine::instance->config().value(Setting::ScriptMemory);
    }
    limits.budgetMs = configuredNumber(timeout, kDefaultBudgetMs, mostMs);
    limits.memoryBytes = static_cast<std::size_t>(configuredNumber(memory, kDefaultMemoryMiB, mostMiB)) << 20;
    return limits;
}

ScriptGuard::ScriptGuard(const ScriptLimits& limits)
    : _limits(limits), _memory(std::make_shared<ScriptMemory>(limits.memoryBytes))
{
}

lua_State* ScriptGuard::newState(Heap heap)
{
    if (_state)
        return nullptr;
    lua_State* state = nullptr;
    if (heap == Heap::Malloc) {
        _slabHeap.reset(new SlabHeap);
        _baseAlloc = SlabHeap::allocate;
        _baseData = _slabHeap.get();
        state = lua_newstate(allocate, this);
        if (!state)
            return nullptr;
    } else {
        state = luaL_newstate();
        if (!state)
            return nullptr;
        _baseAlloc = lua_getallocf(state, &_baseData);
        _memory->heapChanged(0, static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNT, 0)) * 1024 +
                                    static_cast<std::size_t>(lua_gc(state, LUA_GCCOUNTB, 0)));
        lua_setallocf(state, allocate, this);
        _heapAfterRun = _memory->heap();
    }
    _state = state;
    luaL_newmetatable(state, kStopType);
    lua_pushcfunction(state, stopToString);
    lua_setfield(state, -2, "__tostring");
    for (int stop : {kStackStop, kBudgetStop}) {
        lua_pushlightuserdata(state, const_cast<char*>(&kStopKeys[stop]));
        *static_cast<int*>(lua_newuserdata(state, sizeof(int))) = stop;
        lua_pushvalue(state, -3);
        lua_setmetatable(state, -2);
        lua_rawset(state, LUA_REGISTRYINDEX);
    }
    lua_pop(state, 1);
    lua_sethook(state, hook, LUA_MASKCOUNT, kHookStep);
    return state;
}

void ScriptGuard::close(lua_State* state)
{
    if (!state)
        return;
    // LuaJIT frees its arena only when the state still has the allocator it was made with.
    if (ScriptGuard* guard = of(state))
        lua_setallocf(state, guard->_baseAlloc, guard->_baseData);
    // The command streams the script left open end with it, their programs not waited for.
    const UnwaitedCommandStreams unwaited;
    lua_close(state);
}

void ScriptGuard::lockDown(lua_State* state)
{
    luaJIT_setmode(state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    replaceField(state, "jit", "on", jitOn);
    replaceField(state, "debug", "sethook", refuseSetHook);
    replaceField(state, "debug", "gethook", reportNoHook);
    openTextOnlyLoading(state);
}

ScriptGuard* ScriptGuard::of(lua_State* state)
{
    if (!state)
        return nullptr;
    void* self = nullptr;
    return lua_getallocf(state, &self) == allocate ? static_cast<ScriptGuard*>(self) : nullptr;
}

bool ScriptGuard::givenUp(lua_State* state)
{
    const ScriptGuard* guard = of(state);
    return guard && guard->_givenUp.load(std::memory_order_relaxed);
}

bool ScriptGuard::takeGivenUpEnd(lua_State* state)
{
    ScriptGuard* guard = of(state);
    if (!guard || !guard->_givenUp || guard->_givenUpEnded)
        return false;
    guard->_givenUpEnded = true;
    return true;
}

MemoryCharge ScriptGuard::newCharge(lua_State* state)
{
    ScriptGuard* guard = of(state);
    return guard ? MemoryCharge(guard->_memory) : MemoryCharge();
}

std::shared_ptr<ScriptMemory> ScriptGuard::currentMemory()
{
    return t_current ? t_current->_memory : nullptr;
}

void ScriptGuard::charge(lua_State* state, MemoryCharge& charge, std::size_t bytes)
{
    if (charge.resize(bytes))
        return;
    collectRefused(state);
    charge.require(bytes);
}

void ScriptGuard::collectRefused(lua_State* state)
{
    ScriptGuard* guard = of(state);
    if (guard)
        guard->_refused = true;
    lua_gc(state, LUA_GCCOLLECT, 0);
    if (guard)
    {
        guard->trimSlabs();
        guard->_nativeCollected = guard->_memory->native();
        guard->_heapCollected = guard->_memory->heap();
    }
}

bool ScriptGuard::makeRoom(lua_State* state, std::size_t bytes)
{
    ScriptGuard* guard = of(state);
    if (!guard || guard->_memory->room() >= bytes)
        return true;
    Run run(guard);
    guard->collect();
    return guard->_memory->room() >= bytes;
}

int ScriptGuard::call(lua_State* state, int args, int results)
{
    ScriptGuard* guard = of(state);
    if (!guard)
        return lua_pcall(state, args, results, 0);
    Run run(guard);
    if (guard->_calls == 0) {
        guard->_refused = false;
        guard->collectGrownCharges();
    }
    ++guard->_calls;
    ScriptGuard* const outer = t_current;
    t_current = guard;
    const int status = lua_pcall(state, args, results, 0);
    t_current = outer;
    --guard->_calls;
    if (status != 0 && guard->_refused && guard->_calls == 0)
        guard->collect();
    const int stop = status != 0 ? stopAt(state, -1) : -1;
    if (stop >= 0) {
        lua_pop(state, 1);
        pushStopText(state, stop);
    }
    return status;
}

ScriptGuard::Run::Run(ScriptGuard* guard) : _guard(guard)
{
    if (_guard && _guard->_runs++ == 0)
        _guard->beginRun();
}

ScriptGuard::Run::~Run()
{
    if (_guard && --_guard->_runs == 0)
        _guard->endRun();
}

void ScriptGuard::collect()
{
    // LuaJIT does not collect before it reports a refused allocation, so the garbage
    // of the call that ran into the limit would fail the next call. Collected inside
    // a guarded call of its own: finalisers run script code.
    lua_pushcfunction(_state, collectGarbage);
    ++_calls;
    if (lua_pcall(_state, 0, 0, 0) != 0)
        lua_pop(_state, 1);
    --_calls;
    trimSlabs();
    _nativeCollected = _memory->native();
    _heapCollected = _memory->heap();
}

void ScriptGuard::trimSlabs()
{
    if (!_slabHeap)
        return;
    const std::size_t held = _slabHeap->held();
    _slabHeap->trim();
    _memory->heapChanged(held, _slabHeap->held());
}

void ScriptGuard::collectGrownCharges()
{
    const std::size_t native = _memory->native();
    const std::size_t step = _limits.memoryBytes / kCollectShare;
    if (step == 0 || native < _nativeCollected + step) {
        _nativeCollected = std::min(_nativeCollected, native);
        return;
    }
    collect();
}

void ScriptGuard::beginRun()
{
    _exceeded = false;
    _ticks = 0;
    _startMs = nowMs();
    _nextLookMs = _startMs + kFirstLookMs;
    _insideAtStart = BlockingSection::spentInsideHere();
    // A C call computes where the hook never runs, so the hook cannot tell what a run did
    // before its first look: the thread's watcher's last reading, taken before the run
    // began, is where the count starts; a thread nobody watches reads its clock now.
    _cpuFloor = ThreadCpuFloor::readHere(_cpuBase);
    if (!_cpuFloor)
        _cpuBase = ThreadCpuClock::spentHere();
}

bool ScriptGuard::spentBudget(std::int64_t now)
{
    const ThreadCpuClock::Duration cpu = ThreadCpuClock::spentHere();
    const ThreadCpuClock::Duration inside = BlockingSection::spentInsideHere() - _insideAtStart;
    if (_cpuFloor) {
        _cpuFloor = false;
        // The floor is older than the run by up to a tick of the watcher, and the run cannot
        // have computed for longer than it is old: the later of the two is where it began
        // at the earliest. A floor above the thread's own time is no floor of this thread's
        // (a reading of another one's clock, which would charge the run nothing): only the
        // run's age says where it began.
        const ThreadCpuClock::Duration old = std::chrono::milliseconds(now - _startMs + coarseResolutionMs() + 1);
        _cpuBase = _cpuBase <= cpu ? std::max(_cpuBase, cpu - old) : cpu - old;
    }
    const std::int64_t spent = toMs(cpu - inside - _cpuBase);
    if (spent >= _limits.budgetMs)
        return true;
    // CPU time never runs ahead of wall time: no need to look again before then.
    _nextLookMs = now + (_limits.budgetMs - spent);
    return false;
}

void ScriptGuard::endRun()
{
    // What grew the heap by a large frame's worth is mostly garbage once the run is
    // over (an action's arguments): collected now, not when the state next allocates.
    // A slab heap's state lives a moment (a pre-load): closing it frees all.
    if (!_slabHeap && _memory->heap() > _heapAfterRun + std::max(kLargeGrowth, _heapCollected / kGrowthShare))
        collect();
    _heapAfterRun = _memory->heap();
    if (_exceeded)
        lua_sethook(_state, hook, LUA_MASKCOUNT, kHookStep);
}

void* ScriptGuard::allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize)
{
    auto* guard = static_cast<ScriptGuard*>(self);
    ScriptMemory& memory = *guard->_memory;
    if (!block)
        oldSize = 0;
    if (guard->_slabHeap)
        return guard->allocateSlab(block, oldSize, newSize);
    if (newSize == 0) {
        guard->_baseAlloc(guard->_baseData, block, oldSize, 0);
        memory.heapChanged(oldSize, 0);
        return nullptr;
    }
    // Refused only inside a guarded call, where the error is caught: outside one (the
    // state's set-up, the arguments pushed for a call) it would end the process.
    if (guard->_calls > 0 && !memory.heapFits(oldSize, newSize)) {
        guard->_refused = true;
        return nullptr;
    }
    void* grown = guard->_baseAlloc(guard->_baseData, block, oldSize, newSize);
    if (grown)
        memory.heapChanged(oldSize, newSize);
    return grown;
}

void* ScriptGuard::allocateSlab(void* block, std::size_t oldSize, std::size_t newSize)
{
    // The heap counts as what it holds from malloc, free lists included: blocks freed in
    // one size serve no other, and a state that goes through many sizes would otherwise
    // hold many times its cap.
    SlabHeap& heap = *_slabHeap;
    ScriptMemory& memory = *_memory;
    std::size_t held = heap.held();
    if (newSize != 0 && _calls > 0) {
        const std::size_t growth = heap.growth(oldSize, newSize);
        if (growth != 0 && !memory.heapFits(held, held + growth)) {
            trimSlabs();
            held = heap.held();
            if (!memory.heapFits(held, held + growth)) {
                _refused = true;
                return nullptr;
            }
        }
    }
    void* result = SlabHeap::allocate(&heap, block, oldSize, newSize);
    memory.heapChanged(held, heap.held());
    return result;
}

void ScriptGuard::hook(lua_State* state, lua_Debug*)
{
    ScriptGuard* guard = of(state);
    if (!guard || guard->_calls == 0)
        return;
    const char* floor = stackFloor();
    if (floor && static_cast<const char*>(__builtin_frame_address(0)) < floor) {
        pushStop(state, kStackStop);
        lua_error(state);
    }
    if (guard->_limits.budgetMs <= 0)
        return;
    if (!guard->_exceeded) {
        if (++guard->_ticks < kClockStep)
            return;
        guard->_ticks = 0;
        const std::int64_t now = nowMs();
        if (now < guard->_nextLookMs || !guard->spentBudget(now))
            return;
        guard->_exceeded = true;
        lua_sethook(state, hook, LUA_MASKCOUNT, 1);
    }
    pushStop(state, kBudgetStop);
    lua_error(state);
}
