#pragma once

// Lua for test remotes that compute a given amount of CPU time: threadCpuMs() is the CPU
// time (user and system) of the calling thread in ms, read from its /proc entry in whole
// ticks (10 ms), and busy(ms) computes until it has grown by `ms`. The thread's own time,
// where os.clock counts the whole process's (a thread given up on in an earlier test
// still computes), and not wall time, which a loaded machine stretches.
inline const char* threadCpuLua()
{
    return R"lua(
local function threadCpuMs()
  local f = io.open("/proc/thread-self/stat")
  local stat = f:read("*a")
  f:close()
  local user, system = stat:match("%) %S+" .. (" %S+"):rep(10) .. " (%d+) (%d+)")
  return (tonumber(user) + tonumber(system)) * 10
end
local function busy(ms) local t = threadCpuMs() while threadCpuMs() - t < ms do end end
)lua";
}
