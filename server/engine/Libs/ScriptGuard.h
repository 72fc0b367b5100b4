#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <lua.hpp>

#include "Libs/ScriptMemory.h"
#include "Libs/SlabHeap.h"
#include "Util/ThreadCpuClock.h"

// What the scripts of one guarded Lua state may spend: run time per run and bytes of
// Lua heap; 0 leaves either without bound.
struct ScriptLimits
{
    std::int64_t budgetMs = 0;
    std::size_t memoryBytes = 0;

    static constexpr std::int64_t kDefaultBudgetMs = 10000;
    static constexpr std::int64_t kDefaultMemoryMiB = 256;
    // What code of a run may compute beyond the budget before the thread running it is
    // given up on: finalisers and C functions run where the count hook does not.
    static constexpr std::int64_t kGraceMs = 3000;

    // The limits of the configuration: "advanced.script-timeout" (ms) and
    // "advanced.script-memory" (MiB, at most what size_t holds in bytes). A value that
    // is not a number of 0 or more, or no configuration at all, gives the default. The
    // one reader of both settings. Any thread.
    static ScriptLimits configured();

    // How long one piece of script work (a handler of the event loop, a pre-load) may
    // run before its thread is given up on (the event loop counts its thread's CPU
    // time): the budget plus kGraceMs; 0 (never) when the budget is off.
    std::int64_t watchLimitMs() const { return budgetMs > 0 ? budgetMs + kGraceMs : 0; }
};

// Keeps the mistakes of the scripts of one Lua state from taking the process down.
// The state it makes counts its heap through the guard and runs a count hook that,
// while a guarded call runs:
// - raises "C stack overflow" once the thread's C stack is nearly used up (a Lua
//   function re-entered through C, such as string.gsub or a coroutine, recurses on
//   the C stack, which LuaJIT does not check);
// - raises "script ran longer than N ms" once the run has spent its budget, and again
//   at every instruction after that, so that a script's own pcall cannot hold on. The
//   budget is CPU time of the thread (user and system): a call that waits in the
//   kernel (a sleep, a child program, a peer, a pipe) spends none, whatever it is;
// and its allocator refuses to grow the heap past the memory limit, which ends the
// call with LuaJIT's "not enough memory" (the garbage it left is collected at once).
// The modules' native buffers count against the same limit (see charge). The
// collector does not weigh them, so a dead buffer may hold its room long: the guard
// collects before it refuses a native charge, and before an outermost call when the
// charges grew by an eighth of the cap (kCollectShare) since its last collection,
// since the allocator cannot collect before it refuses (LuaJIT runs it inside its
// collector too). And an outermost run of an arena state after which its heap holds a
// large frame's worth more than after the run before (kLargeGrowth, or a quarter of
// what the last full collection left when that is more) ends with a full collection:
// the arguments of an action, large or many, are garbage as soon as it returns, and an
// instance that runs nothing more would keep them for its lifetime (a slab heap's state
// lives a moment). A C function that computes is seen only once it returns (the event
// loop's watchdog bounds it), then counted whole, and CPU time inside a BlockingSection
// (a very large fs.copy) is not counted. A run on a thread whose CPU floor a watcher
// notes (ThreadCpuFloor: the event loop's) reads no clock unless it runs for more than
// a few ms, and may be charged what the thread computed between the floor's reading and
// the run's start (a floor above the thread's own time is not taken: the run's age is);
// elsewhere a run reads the clock as it begins.
//
// Used on the thread that runs the state, one call at a time; the guard outlives the
// state it made.
class ScriptGuard
{
public:
    explicit ScriptGuard(const ScriptLimits& limits);
    ScriptGuard(const ScriptGuard&) = delete;
    ScriptGuard& operator=(const ScriptGuard&) = delete;

    // Where a state's heap lives: LuaJIT's own arenas (compact, for a state that
    // lives long) or slabs from the C library's malloc (SlabHeap: no arena mapped and
    // unmapped, and no malloc call per object, around a state that lives a moment,
    // such as a pre-load).
    enum class Heap
    {
        Arena,
        Malloc
    };

    // A new Lua state watched by this guard (one per guard), or null when there is
    // no memory. The caller owns it and closes it with close() before destroying the
    // guard.
    lua_State* newState(Heap heap = Heap::Arena);

    // Closes a state (any state; null is ignored). A state a guard made gets LuaJIT's
    // own allocator back first, so that closing it releases its whole arena.
    static void close(lua_State* state);

    // Closes the ways around the guard that the standard libraries open. Called once
    // the standard libraries are open (opening "jit" switches the compiler on):
    // - the JIT compiler goes off for good, since the count hook never runs inside
    //   compiled code; jit.on() for the whole state does nothing from then on;
    // - debug.sethook raises an error (it would remove or replace the guard's hook,
    //   which is one for all the state's coroutines), except where it would clear the
    //   hooks (no hook function given: no argument, nil, a coroutine alone), where it
    //   does nothing; debug.gethook reports no hook;
    // - every loader of chunks takes source text only (see TextLoader.h).
    static void lockDown(lua_State* state);

    // The one protected call of script code: lua_pcall without a message handler,
    // watched by the state's guard (a plain lua_pcall for a state no guard made). A
    // call outside a Run is a run of its own. The C-stack error reaches the caller as
    // the text "C stack overflow".
    static int call(lua_State* state, int args, int results);

    // One run: the budget counts the CPU time from the start of the outermost Run of
    // the state, less that spent in blocking sections since; the guarded calls inside share
    // it. Does nothing for a state no guard made.
    class Run
    {
    public:
        explicit Run(lua_State* state) : Run(of(state)) {}
        // A run of `guard` (none for null).
        explicit Run(ScriptGuard* guard);
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

    private:
        ScriptGuard* _guard;
    };

    // The guard of a state, or null when no guard made it.
    static ScriptGuard* of(lua_State* state);

    // A charge against the memory limit of the state's guard (one that counts nothing
    // for a state no guard made). Thread that runs the state; the charge may then move
    // to any thread.
    static MemoryCharge newCharge(lua_State* state);

    // The memory of the state whose guarded call runs on this thread now (the
    // innermost), or null outside any: for module code that has no state at hand and
    // hands a charge to another thread (the bodies it reads there).
    static std::shared_ptr<ScriptMemory> currentMemory();

    // Makes `charge` (of this state) `bytes` in all. When the limit refuses, the state's
    // garbage is collected (see collectRefused) and the charge tried again; still
    // refused, it throws MemoryRefused. Called from a module function inside its
    // exception barrier, on the thread that runs the state.
    static void charge(lua_State* state, MemoryCharge& charge, std::size_t bytes);

    // After the limit refused a native charge: collects the state's garbage now
    // (buffers nobody holds any more weigh nothing in the collector's own count), and
    // again once the outermost guarded call has ended, so that the next call finds the
    // room that the failed one held. Same callers as charge.
    static void collectRefused(lua_State* state);

    // Marks the state as given up on: the event loop left the thread running it to
    // itself. From then on every module call of the state is refused (see givenUp). Any
    // thread.
    void giveUp() { _givenUp = true; }
    // Whether the guard of `state` was given up on (false for a state no guard made).
    // Any thread.
    static bool givenUp(lua_State* state);
    // True once per given-up state, for the first refused call: the one that frees what
    // the state's modules still hold on threads of their own. Thread that runs the state.
    static bool takeGivenUpEnd(lua_State* state);

    // Whether `bytes` more fit under the memory limit of the state's guard now, after
    // one full collection when they do not at first (always for a state no guard made).
    // For values handed to a script outside a guarded call, where the heap is not
    // refused: a value past the cap is handed over as an error instead. Thread that
    // runs the state, outside a guarded call.
    static bool makeRoom(lua_State* state, std::size_t bytes);

    // Whether the present run, or else the last one, spent its budget.
    bool exceeded() const { return _exceeded; }
    const ScriptLimits& limits() const { return _limits; }

private:
    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize);
    // allocate for a Heap::Malloc state: counts and limits what the slab heap holds.
    void* allocateSlab(void* block, std::size_t oldSize, std::size_t newSize);
    // Gives the slab heap's unused slabs back and counts the heap anew; nothing for an
    // arena state.
    void trimSlabs();
    static void hook(lua_State* state, lua_Debug* record);
    // The share of the cap (1/kCollectShare) by which the native charges may grow
    // between two full collections before an outermost call collects first: a dead
    // buffer of that size is found before the call can run into its room, and a full
    // collection comes at most once per that much native memory written.
    static constexpr std::size_t kCollectShare = 8;
    // The growth of the heap over one outermost run (its arguments pushed before it
    // included) past which it ends with a full collection: the size of a large frame,
    // or 1/kGrowthShare of what the last full collection left when that is more, so
    // that a script whose heap keeps growing pays a collection per quarter of it, as
    // the collector's own pace would, not one per run.
    static constexpr std::size_t kLargeGrowth = 128 * 1024;
    static constexpr std::size_t kGrowthShare = 4;

    // A full collection inside a guarded call of its own.
    void collect();
    // Before an outermost call: collect when the native charges grew by a share of the cap.
    void collectGrownCharges();
    void beginRun();
    void endRun();
    // Reads the thread's CPU clock at coarse time `now`: true when the run has spent its
    // budget, else sets when to look next.
    bool spentBudget(std::int64_t now);

    const ScriptLimits _limits;
    std::unique_ptr<SlabHeap> _slabHeap;  // the base of a Heap::Malloc state
    lua_State* _state = nullptr;
    // The heap's bytes and the native charges, shared with the charges.
    const std::shared_ptr<ScriptMemory> _memory;
    // LuaJIT's own allocator, which the guard's counts and limits in front of: its
    // arenas keep a state's heap as compact as a bare state's.
    lua_Alloc _baseAlloc = nullptr;
    void* _baseData = nullptr;
    int _runs = 0;   // Runs entered and not left
    int _calls = 0;  // guarded calls entered and not left: the hook and the limit act only then
    int _ticks = 0;  // hook calls since the clock was last read
    bool _exceeded = false;
    std::atomic<bool> _givenUp{false};
    bool _givenUpEnded = false;  // takeGivenUpEnd answered true
    bool _refused = false;  // the allocator refused to grow the heap during the outermost call
    std::size_t _nativeCollected = 0;  // the native charges after the last full collection (or since fallen to)
    std::size_t _heapCollected = 0;    // the heap after the last full collection
    std::size_t _heapAfterRun = 0;     // the heap after the last outermost run
    // The budget counts the thread's CPU time, read seldom: the first time the hook finds
    // the run older than a few ms, then only once the coarse wall clock says the budget
    // could be spent (CPU time never runs ahead of wall time). Where it starts is the
    // thread's CPU floor (ThreadCpuFloor: its watcher's last reading), or the clock read
    // as the run begins on a thread without one.
    std::int64_t _startMs = 0;     // ms of the coarse monotonic clock when the run began
    std::int64_t _nextLookMs = 0;  // when the hook reads the CPU clock next
    bool _cpuFloor = false;        // _cpuBase is the floor, not yet raised at the first look
    ThreadCpuClock::Duration _cpuBase{};        // the thread's CPU time when the run began, or less
    ThreadCpuClock::Duration _insideAtStart{};  // its time in blocking sections then
};
