#pragma once

#include <lua.hpp>

// The additions to the standard tables os and math. Called by openLibraries on the
// state's thread after the standard libraries are open; each leaves the stack as it
// found it and does nothing when the table is missing.

// Sets os.sleep, os.open, os.openall, os.start and os.throw, in this order.
void extendOsLibrary(lua_State* state);

// Sets math.round.
void extendMathLibrary(lua_State* state);
