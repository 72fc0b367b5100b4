#include "Libs/LuaState.h"

#include "Libs/ScriptGuard.h"

lua_State* newLuaState()
{
    return luaL_newstate();
}

LuaState::~LuaState()
{
    ScriptGuard::close(_state);
}

LuaStackGuard::LuaStackGuard(lua_State* state) : _state(state), _height(state ? lua_gettop(state) : 0)
{
}

LuaStackGuard::~LuaStackGuard()
{
    if (_state && lua_gettop(_state) > _height) lua_settop(_state, _height);
}
