#pragma once

#include <lua.hpp>

// The additions to the standard tables os and math. Called by openLibraries on the
// state's thread after the standard libraries are open; each leaves the stack as it
// found it and does nothing when the table is missing.

// Sets os.sleep, os.open, os.openall, os.start and os.throw, in this order, and
// replaces os.exit: os.exit([status]) requests the orderly stop of the server with
// that status (true or none 0, false 1) and raises an error that ends the running
// call; the process ends once the main thread has stopped the server. Calling the C
// library's exit from a script thread would tear the process down under the threads
// that still run.
void extendOsLibrary(lua_State* state);

// Sets math.round.
void extendMathLibrary(lua_State* state);
