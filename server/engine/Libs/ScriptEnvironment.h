#pragma once

#include <lua.hpp>
#include <Poco/Path.h>

// The environment a remote's script finds. On a new state, in this order:
// luaL_openlibs, setupGlobals, openLibraries, addPackagePath, then the script. Each
// leaves the stack as it found it; a chunk that fails to load or run is skipped and
// the set-up goes on. Runs on the thread that created the state.

// Defines meta, actions, events, libs, the layout and settings proxies, include,
// print, context (a light userdata of `contextAddress`, the address of the caller's
// InstanceContextPtr, which must outlive the state's use) and the OS_* flags.
void setupGlobals(lua_State* state, void* contextAddress, const Poco::Path& folder);

// Extends os and math, registers every built-in module in package.preload and opens
// each into libs in the fixed order (libs.x is require("x"); a module is never a global),
// then sets os.script. Opening starts no thread: library threads start on first use.
void openLibraries(lua_State* state);

// Appends "<folder>/?.lua" to package.path, after the standard locations.
void addPackagePath(lua_State* state, const Poco::Path& folder);

// The texts of the layout and settings proxy chunks, as run by setupGlobals.
const std::string& layoutChunk();
const std::string& settingsChunk();
