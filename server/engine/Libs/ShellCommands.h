#pragma once

#include <cstdio>
#include <string>

#include <lua.hpp>

// io.popen and os.execute of the scripts, on the server's own launcher (Libs/Process.h)
// rather than the C library's: the command runs as `/bin/sh -c command` with the
// server's standard streams except the piped one, no descriptor above 2, no signal
// blocked and the starting descriptor limit, and nothing else of the process is
// flushed first (a stream that a stuck script holds would stop every later file
// open). Any thread may call these.

// Starts `command` with its standard output (`reading`) or its standard input at the
// other end of the returned stream. Closing the stream (fclose) closes the pipe, then
// waits for the command to end and reaps it (see UnwaitedCommandStreams). Returns null
// with the error number in `error` when no process or no pipe could be made. Never throws.
std::FILE* openCommandStream(const std::string& command, bool reading, int& error);

// While one lives on a thread, a command stream closed on that thread does not wait for
// its command: the pipe is closed (what is left to flush to a command goes only as far
// as the pipe takes it at once) and the child reaper collects the command when it ends.
// Made around the close of a Lua state: the end of an instance never waits for a
// program whose stream its script left open, while the script's own close still does.
class UnwaitedCommandStreams
{
public:
    UnwaitedCommandStreams();
    ~UnwaitedCommandStreams();
    UnwaitedCommandStreams(const UnwaitedCommandStreams&) = delete;
    UnwaitedCommandStreams& operator=(const UnwaitedCommandStreams&) = delete;
};

// Runs `command`, waits for it and returns its wait status, as the C library's system
// does: 127 << 8 when the shell could not be executed, -1 when no process could be
// made. Never throws.
int runShellCommand(const std::string& command);

// Replaces io.popen and os.execute of `state` with forms on the two functions above
// that return what LuaJIT's own return: io.popen(command [, mode]) a file handle (mode
// "r" or "w", "e" allowed; otherwise nil, "command: Invalid argument", 22), whose close
// gives true once the command has ended; os.execute(command) the wait status, and
// without a command 1 where /bin/sh can be run. Called on the state's thread when the
// standard libraries are open; does nothing where io or os is missing. io.open,
// io.lines, io.input, io.output, io.tmpfile, os.remove, os.rename and os.tmpname, which
// reach the file system by name, and os.setlocale, which changes the whole process, are
// refused (kGivenUpText) once the event loop gave up on the instance, as its module
// calls are; a file it opened before stays usable.
void replaceShellCalls(lua_State* state);
