#pragma once

#include <lua.hpp>

// A new Lua state with the default allocator and panic function. The caller owns it
// (hand it to a LuaState).
lua_State* newLuaState();

// Owner of one Lua state: closes it when destroyed; a null state is left alone.
// Not copyable. Used on the thread that runs the state.
class LuaState
{
public:
    explicit LuaState(lua_State* state) : _state(state) {}
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    lua_State* get() const { return _state; }

private:
    lua_State* _state;
};

// Records the stack height when made; when destroyed, drops whatever was left above
// it (never pushes). Users still balance the stack themselves on every normal path.
class LuaStackGuard
{
public:
    explicit LuaStackGuard(lua_State* state);
    ~LuaStackGuard();
    LuaStackGuard(const LuaStackGuard&) = delete;
    LuaStackGuard& operator=(const LuaStackGuard&) = delete;

    int height() const { return _height; }

private:
    lua_State* _state;
    int _height;
};
