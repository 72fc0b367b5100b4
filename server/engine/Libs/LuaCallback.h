#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Logger.h>

#include "Libs/Callback.h"
#include "Libs/InstanceContext.h"

// Pushes the values of one fired callback and returns how many it pushed; pushes
// nothing and returns 0 for a null pointer or values of a type it does not know.
// Called on the event-loop thread.
using ArgumentPusher = int (*)(lua_State* state, const CallbackArgs* args);

// A script function kept for a later call: its registry reference, the pusher of its
// values (may be null), and a description of the Lua call stack when it was made (for
// the log of a failed call). Made, called and cancelled on the event-loop thread only;
// shared with other threads, which only fire or cancel it through Callback.
class LuaCallback : public Callback
{
public:
    // Takes over `reference` (a luaL_ref on the registry of `state`). The agent is the
    // context's host's callback sink, the instance the context's. Throws
    // Poco::NullPointerException for an empty context.
    LuaCallback(lua_State* state, const InstanceContextPtr& context, int reference, ArgumentPusher pusher);

    int reference() const { return _reference; }
    ArgumentPusher pusher() const { return _pusher; }
    const std::string& stack() const { return _stack; }
    bool cancelled() const { return _cancelled; }

    // Calls the function with the pushed values (none when `args` is null); a Lua error
    // is logged on `logger` with the recorded stack and dropped. A cancelled callback
    // calls nothing. The reference stays, so the callback can fire again.
    void call(lua_State* state, const CallbackArgs* args, Poco::Logger& logger);

    // Releases the registry reference and marks the callback cancelled, so that a fire
    // queued after the cancel never calls a function that reuses the slot.
    void cancel(lua_State* state);

private:
    static std::string describeStack(lua_State* state);

    int _reference;
    ArgumentPusher _pusher;
    std::string _stack;
    bool _cancelled = false;
};
