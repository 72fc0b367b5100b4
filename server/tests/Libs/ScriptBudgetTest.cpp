#include "Libs/ScriptGuard.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Util/ThreadCpuClock.h"
#include "Util/ThreadCpuFloor.h"

using std::chrono::milliseconds;

namespace {

const std::int64_t kBudgetMs = 300;

ThreadCpuClock::Duration spentHere() { return ThreadCpuClock::spentHere(); }

// compute(ms): a C call that computes that much CPU time, where the guard's hook never
// runs (a backtracking string.find, a large table.sort).
int compute(lua_State* L)
{
    const milliseconds amount(luaL_checkinteger(L, 1));
    const ThreadCpuClock::Duration start = spentHere();
    volatile unsigned sink = 0;
    while (spentHere() - start < amount)
        for (int i = 0; i < 10000; ++i)
            sink = sink + i;
    return 0;
}

// sleep(ms): a C call that waits, spending no CPU time.
int sleepFor(lua_State* L)
{
    std::this_thread::sleep_for(milliseconds(luaL_checkinteger(L, 1)));
    return 0;
}

// cpu(): the thread's CPU time in ms, for Lua code that computes a given amount.
int cpuMs(lua_State* L)
{
    lua_pushnumber(L, std::chrono::duration<double, std::milli>(spentHere()).count());
    return 1;
}

// A guarded state as an instance has it (libraries open, locked down), with the three
// functions above.
struct GuardedState
{
    explicit GuardedState(const ScriptLimits& limits) : guard(limits), state(guard.newState())
    {
        luaL_openlibs(state);
        ScriptGuard::lockDown(state);
        lua_register(state, "compute", compute);
        lua_register(state, "sleep", sleepFor);
        lua_register(state, "cpu", cpuMs);
    }
    ~GuardedState() { ScriptGuard::close(state); }

    // Runs `code` as one guarded call: its error text, empty when it succeeded.
    std::string run(const std::string& code)
    {
        const int top = lua_gettop(state);
        std::string error;
        if (luaL_loadstring(state, code.c_str()) != 0 || ScriptGuard::call(state, 0, 0) != 0)
            error = lua_tostring(state, -1) ? lua_tostring(state, -1) : "(not a string)";
        lua_settop(state, top);
        return error;
    }

    ScriptGuard guard;
    lua_State* state;
};

}  // namespace

// The budget counts what the run computed, C calls included, from its start: the first
// look of the guard's hook comes only once a C call returns, and what the call computed
// before counts whole. What the run waited counts for nothing. Each case runs on a thread
// without a CPU floor (the guard reads the clock as the run begins) and on one whose
// floor a watcher noted before the run, as the event loop's watchdog does on its ticks.
TEST(ScriptBudget, CountsTheCpuTimeOfCCallsBeforeTheFirstLookAndNotTheWaits)
{
    const std::string budgetError = "script ran longer than " + std::to_string(kBudgetMs) + " ms";
    const struct
    {
        const char* name;
        const char* code;
        const char* error;       // the call's error text (empty: it succeeds)
        std::int64_t leastMs;    // the CPU time the call spends at least,
        std::int64_t mostMs;     // and at most
    } cases[] = {
        // C work of the budget, then a spin: ends at once, not after another budget of Lua.
        {"compute then spin", "compute(300) while true do end", budgetError.c_str(), 300, 300 + kBudgetMs / 2},
        {"compute past the budget then spin", "compute(900) while true do end", budgetError.c_str(), 900,
         900 + kBudgetMs / 2},
        // Less than the budget in C and in Lua together: not ended.
        {"compute then Lua within the budget", "compute(120) local t = cpu() while cpu() - t < 120 do end", "", 240,
         1000},
        // A wait longer than the budget costs nothing: the spin after it gets the whole budget,
        {"sleep then spin", "sleep(450) while true do end", budgetError.c_str(), kBudgetMs - 10, 1000},
        // and Lua work within the budget after it runs to its end.
        {"sleep then Lua within the budget", "sleep(450) local t = cpu() while cpu() - t < 240 do end", "", 240,
         1000},
    };
    for (const bool watched : {false, true}) {
        ScriptLimits limits;
        limits.budgetMs = kBudgetMs;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (watched ? ", floor noted before the run" : ", no floor"));
            std::thread runner([&] {
                GuardedState guarded(limits);
                if (watched) {
                    auto floor = std::make_shared<ThreadCpuFloor>();
                    floor->note(spentHere());
                    ThreadCpuFloor::useHere(floor);
                }
                const ThreadCpuClock::Duration before = spentHere();
                EXPECT_EQ(c.error, guarded.run(c.code));
                const auto spent = std::chrono::duration_cast<milliseconds>(spentHere() - before).count();
                EXPECT_GE(spent, c.leastMs);
                EXPECT_LE(spent, c.mostMs);
                ThreadCpuFloor::useHere(nullptr);
            });
            runner.join();
        }
    }
}

// A floor above the thread's own time (a reading of another thread's clock) is not taken:
// the run is charged from its age, so a runaway still ends at its budget, C work before
// the first look included, rather than once the thread has caught up with the floor.
TEST(ScriptBudget, AFloorAboveTheThreadsOwnTimeIsNotTaken)
{
    const std::string budgetError = "script ran longer than " + std::to_string(kBudgetMs) + " ms";
    // What the run computes at most (on a loaded machine its age runs ahead of its CPU
    // time, so it may end sooner).
    const struct
    {
        const char* code;
        std::int64_t mostMs;
    } cases[] = {
        {"while true do end", kBudgetMs + kBudgetMs / 2},
        {"compute(300) while true do end", 300 + kBudgetMs / 2},
    };
    ScriptLimits limits;
    limits.budgetMs = kBudgetMs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::thread runner([&] {
            GuardedState guarded(limits);
            auto floor = std::make_shared<ThreadCpuFloor>();
            floor->note(spentHere() + std::chrono::seconds(3));
            ThreadCpuFloor::useHere(floor);
            const ThreadCpuClock::Duration before = spentHere();
            EXPECT_EQ(budgetError, guarded.run(c.code));
            const auto spent = std::chrono::duration_cast<milliseconds>(spentHere() - before).count();
            EXPECT_LE(spent, c.mostMs);
            ThreadCpuFloor::useHere(nullptr);
        });
        runner.join();
    }
}
