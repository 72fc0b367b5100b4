#include "Libs/LuaState.h"

lua_State* newLuaState()
{
    return luaL_newstate();
}

LuaState::~LuaState()
{
    if (_state) lua_close(_state);
}

LuaStackGuard::LuaStackGuard(lua_State* state) : _state(state), _height(state ? lua_gettop(state) : 0)
{
}

LuaStackGuard::~LuaStackGuard()
{
    if (_state && lua_gettop(_state) > _height) lua_settop(_state, _height);
}
