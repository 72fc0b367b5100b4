#pragma once

#include <lua.hpp>

// Type name of the `utf8` module's objects (a UTF8String per userdata).
constexpr char kUTF8StringType[] = "UTF8String";

// Opener of the `utf8` module: builds the "UTF8String" metatable, then the module table
// (startswith, endswith, contains, iequals, equals, sub, char, len, indexof,
// lastindexof, tolower, toupper, split, trim, replace, join, empty, new). Character
// indices count from 0. Defines no global; runs on the thread that runs the state.
int luaopen_utf8(lua_State* state);
