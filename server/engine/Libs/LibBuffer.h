#pragma once

#include <lua.hpp>

// Type name of the `buffer` module's objects (a Buffer per userdata).
constexpr char kBufferType[] = "Buffer";

// Opener of the `buffer` module: builds the "Buffer" metatable, then the module table,
// whose only entry is new([encoding [, byteorder]]). Defines no global; runs on the
// thread that runs the state.
int luaopen_buffer(lua_State* state);
