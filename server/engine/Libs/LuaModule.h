#pragma once

#include <lua.hpp>

// Module registration and the pattern of Lua objects that wrap a native object.
// Everything here runs on the thread that runs the Lua state.

// Pushes a new table holding the entries of `functions` (up to the entry with a null
// name), each as a native closure without upvalues; returns 1. Sets no global and
// stores the table nowhere: an opener returns what this returns.
int registerLibrary(lua_State* state, const char* name, const luaL_Reg* functions);

// Builds the metatable of an object type in the registry under `typeName`: its
// __index and __metatable are the methods table (so getmetatable of an object gives
// the methods, never the metatable), its __gc `deleter`. The stack is unchanged.
void registerObjectType(lua_State* state, const char* typeName, const luaL_Reg* methods, lua_CFunction deleter);

// The address of the object pointer of the userdata at `index`; raises the Lua type
// error naming `typeName` when the value is not an object of that type.
void** checkObjectSlot(lua_State* state, int index, const char* typeName);

// Pushes a new object of type T: the userdata is made first, then `make()` builds
// the object whose pointer it stores, and only then is the metatable set, so a failed
// construction leaves a userdata without deleter. Returns 1.
template <class T, class Make>
int pushObject(lua_State* state, const char* typeName, Make make)
{
    void** slot = static_cast<void**>(lua_newuserdata(state, sizeof(void*)));
    *slot = nullptr;
    *slot = make();
    luaL_getmetatable(state, typeName);
    lua_setmetatable(state, -2);
    return 1;
}

// The object of type T at `index` (may be null when its construction failed).
template <class T>
T* checkObject(lua_State* state, int index, const char* typeName)
{
    return static_cast<T*>(*checkObjectSlot(state, index, typeName));
}

// The __gc deleter of type T: destroys the object once and returns 0.
template <class T, const char* TypeName>
int deleteObject(lua_State* state)
{
    void** slot = checkObjectSlot(state, 1, TypeName);
    delete static_cast<T*>(*slot);
    *slot = nullptr;
    return 0;
}
