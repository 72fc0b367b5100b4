#pragma once

#include <lua.hpp>

// The `server` module: the remote's settings (get, set), web-service accounts from
// the configuration (connect), loads, unloads and actions asked of the agent for the
// instance's client (load, unload, run), and layout updates (update). No state of its
// own: it reaches the server through the instance's ScriptHost. Runs on the thread of
// the calling script.
int openServerLibrary(lua_State* state);

// The `serial` module: an empty table.
int openSerialLibrary(lua_State* state);
