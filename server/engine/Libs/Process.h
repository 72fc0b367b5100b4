#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// Launching programs for the script layer (ps.run, the script module, os.start, the
// desktop opener, io.popen and os.execute). Programs are looked up on the server's
// search path and get the server's environment; no shell is involved unless the
// program is one. Every child starts with no descriptor above 2, no signal blocked,
// every signal at its default action and the descriptor limit the server started
// with. Any thread may call these.

// What a program that ran to its end left: its whole standard output and standard
// error, and its status: the exit code, or 256 plus the number of the signal that
// ended it, or 72 when it could not be executed (not found, not executable, working
// folder not enterable).
struct ProcessResult
{
    std::string output;
    std::string error;
    int status = 0;
};

// Empties `words` and fills it with the words of `text`: a space (0x20 only) outside
// double quotes separates words, a double quote switches quoting and belongs to no
// word, empty words are dropped; no escapes.
void splitCommandLine(const std::string& text, std::vector<std::string>& words);

// The most runProcess collects of each of a program's two output streams.
constexpr std::size_t kMaxProcessOutput = std::size_t(64) << 20;

// Runs `program` with `arguments` in `directory` (empty: the server's working folder),
// feeding it `input` while reading its output and error at the same time, so no size
// blocks it; a program that stops reading ends the input (a broken pipe is no error).
// Waits for the program and reaps it. Throws Poco::SystemException when no process can
// be created ("Cannot fork process for") or awaited ("Cannot wait for process"). A
// program that writes more than `maxOutput` bytes to its output or to its error is
// killed and reaped, and Poco::RangeException names the stream and the bound. Called
// inside a script's guarded call, the collected output counts against that script's
// memory limit: past it the program is killed likewise and MemoryRefused is thrown.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, const std::string& input,
                         std::size_t maxOutput = kMaxProcessOutput);

// A standard stream a started program shares with the server.
constexpr int kServerStream = -1;

// Starts `program` with `arguments`, with `streams[i]` (a descriptor of the caller's,
// or kServerStream) as its standard stream i, and returns its pid without waiting:
// the caller reaps it with waitForProcess. A program that cannot be executed gives -1
// and the error number in `error`. Throws Poco::SystemException when no process can
// be created.
pid_t spawnProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::array<int, 3>& streams, int& error);

// Waits until the child `pid` ends, reaps it and returns its wait status as waitpid
// gives it. The one place where the script layer waits for a program. Throws
// Poco::SystemException when it cannot wait ("Cannot wait for process").
int waitForProcess(pid_t pid);

// Starts `program` with `arguments` and its standard streams on /dev/null, and returns
// without waiting; the process-wide ChildReaper reaps it when it ends. A program that
// cannot be executed is not reported. Throws Poco::SystemException when no process can
// be created.
void startProcess(const std::string& program, const std::vector<std::string>& arguments);

// Ignores SIGPIPE for the whole process (once; later calls do nothing): a write to a
// pipe or socket whose reader went away fails with EPIPE instead of ending the server.
// Programs the server starts get the default action back.
void ignoreBrokenPipes();
