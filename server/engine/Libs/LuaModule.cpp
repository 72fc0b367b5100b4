#include "Libs/LuaModule.h"

namespace {

// Tables are made at their size: every state opens every module, and growing by
// rehashes costs time and leaves garbage.
int countEntries(const luaL_Reg* entries)
{
    int count = 0;
    while (entries[count].name) ++count;
    return count;
}

} // namespace

int registerLibrary(lua_State* state, const char* /*name*/, const luaL_Reg* functions)
{
    lua_createtable(state, 0, countEntries(functions));
    for (const luaL_Reg* entry = functions; entry->name; ++entry) {
        lua_pushcclosure(state, entry->func, 0);
        lua_setfield(state, -2, entry->name);
    }
    return 1;
}

void registerObjectType(lua_State* state, const char* typeName, const luaL_Reg* methods, lua_CFunction deleter)
{
    lua_createtable(state, 0, countEntries(methods));
    const int methodsIndex = lua_gettop(state);
    luaL_newmetatable(state, typeName);
    const int metaIndex = lua_gettop(state);
    lua_pushliteral(state, "__metatable");
    lua_pushvalue(state, methodsIndex);
    lua_settable(state, metaIndex);
    lua_pushliteral(state, "__index");
    lua_pushvalue(state, methodsIndex);
    lua_settable(state, metaIndex);
    lua_pushliteral(state, "__gc");
    lua_pushcclosure(state, deleter, 0);
    lua_settable(state, metaIndex);
    lua_pop(state, 1);
    luaL_openlib(state, nullptr, methods, 0);
    lua_pop(state, 1);
}

void** checkObjectSlot(lua_State* state, int index, const char* typeName)
{
    luaL_checktype(state, index, LUA_TUSERDATA);
    void** slot = static_cast<void**>(luaL_checkudata(state, index, typeName));
    if (!slot) luaL_typerror(state, index, typeName);
    return slot;
}
