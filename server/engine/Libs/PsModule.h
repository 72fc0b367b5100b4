#pragma once

#include <lua.hpp>

// The `ps` module: run a program and collect its output (run), the computer's memory
// and processor load (usage), and list (not implemented). Stateless but for the
// process-wide processor sample; runs on the calling script's thread.

// Opener of the `ps` module (run, list, usage); defines no global.
int luaopen_ps(lua_State* state);

// The processor load in percent since the previous sample taken by any caller (since
// boot for the first), or -1 when a counter went back or /proc/stat cannot be read;
// 0 when no clock tick passed. Any thread may call it: the sample is locked.
double sampleCpuLoad();
