#pragma once

#include <lua.hpp>

// Runs `body` and turns whatever it throws into a Lua error: a thrown C string is
// the text itself, a Poco::Exception its display text, a std::exception its what(),
// a refusal of memory (std::bad_alloc, the Lua heap's own) "not enough memory",
// anything else "caught (...)". A negative result raises the value on the stack top
// unchanged. The exception is finished before lua_error is called, so no native
// object is alive in a frame that Lua unwinds. Called only from a Lua native function.
// A Lua error raised inside the body (a failed luaL_check*) unwinds as a foreign
// exception on this platform and reaches the script as "caught (...)".
// The one door of every module call: a state that the event loop gave up on
// (ScriptGuard::givenUp) runs no body, and the call raises kGivenUpText. The give-up
// itself ends the instance's timers, sockets and http requests (Libs::abandon); the
// first such call also frees what the timers and sockets still hold (their threads
// joined, the descriptors closed), on the thread they belong to.
int runInBarrier(lua_State* state, lua_CFunction body);

// Raises kGivenUpText, as runInBarrier does, when the event loop gave up on the state;
// returns otherwise. For the native functions that run outside the barrier (io.popen,
// os.execute).
void refuseIfGivenUp(lua_State* state);

// On the thread of a state the event loop gave up on: ends its timers and sockets there
// (their threads joined, their descriptors closed), once; the first refused module
// call does the same. Does nothing for a state not given up on. Never throws.
void endGivenUpModules(lua_State* state);

// The error of a module call refused to an instance the event loop gave up on.
constexpr const char* kGivenUpText = "the event loop gave up on this instance: its module calls are refused";

// The Lua native function that runs `Body` inside the barrier:
// lua_pushcfunction(L, luaExceptionBarrier<myBody>).
template <lua_CFunction Body>
int luaExceptionBarrier(lua_State* state)
{
    return runInBarrier(state, Body);
}
