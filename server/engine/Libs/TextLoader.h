#pragma once

#include <cstddef>

#include <lua.hpp>

// Loading of script chunks as source text only. LuaJIT does not verify bytecode, so a
// damaged binary chunk runs wild and ends the process; a script state therefore loads
// text only, and a binary chunk (one whose first byte is the bytecode mark) is refused
// with a syntax error naming it. Each loader pushes the function or the error text and
// returns the status, as the luaL_load* functions do. Thread that runs the state.

// As luaL_loadbuffer, text only.
int loadTextBuffer(lua_State* state, const char* data, std::size_t size, const char* chunkName);

// As luaL_loadfile, text only: the chunk is named "@" and the path; a null path reads
// standard input ("=stdin").
int loadTextFile(lua_State* state, const char* path);

// Replaces load, loadstring, loadfile, dofile and require's searcher of Lua files by
// forms that load text only and otherwise behave as before (a mode argument is
// ignored). Called once the standard libraries are open.
void openTextOnlyLoading(lua_State* state);
