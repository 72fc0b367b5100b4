#pragma once

#include <lua.hpp>

// The `script` module: runs the lines a script gives as a small shell script (or
// under the interpreter of its own "#!" line) in the remote's folder and returns its
// output, error output and exit status. Stateless; holds the calling script's thread
// until the program has ended. openLibraries also sets os.script to script.default.

// Opener of the `script` module (default, shell); defines no global.
int luaopen_script(lua_State* state);
