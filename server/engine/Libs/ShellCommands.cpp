#include "Libs/ShellCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include <Poco/Exception.h>

#include "Libs/ChildReaper.h"
#include "Libs/LuaBarrier.h"
#include "Libs/Process.h"
#include "Util/FileDescriptor.h"

namespace {

constexpr const char* kShell = "/bin/sh";
// The wait status system() reports for a shell that could not be executed.
constexpr int kShellNotExecuted = 127 << 8;

// UnwaitedCommandStreams alive on this thread.
thread_local int tUnwaited = 0;

// The command at the other end of a stream made by openCommandStream.
struct CommandPipe
{
    FileDescriptor end;
    pid_t pid = 0;
};

ssize_t readCommand(void* cookie, char* buffer, std::size_t size)
{
    CommandPipe& pipe = *static_cast<CommandPipe*>(cookie);
    for (;;) {
        const ssize_t n = ::read(pipe.end.get(), buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The C library takes a short count for an error and keeps errno. What the close of a
// state flushes goes only as far as the pipe takes it at once: a command that reads
// nothing would otherwise hold the close.
ssize_t writeCommand(void* cookie, const char* data, std::size_t size)
{
    CommandPipe& pipe = *static_cast<CommandPipe*>(cookie);
    if (tUnwaited > 0) ::fcntl(pipe.end.get(), F_SETFL, ::fcntl(pipe.end.get(), F_GETFL) | O_NONBLOCK);
    return writeAll(pipe.end.get(), data, size) == 0 ? static_cast<ssize_t>(size) : 0;
}

int seekCommand(void*, off64_t*, int)
{
    errno = ESPIPE;
    return -1;
}

// As pclose: the command sees the end of its input (or loses its reader) first, then
// is waited for; while a state closes, the reaper collects it whenever it ends.
int closeCommand(void* cookie)
{
    std::unique_ptr<CommandPipe> pipe(static_cast<CommandPipe*>(cookie));
    pipe->end.reset();
    try {
        if (tUnwaited > 0)
            ChildReaper::instance().adopt(pipe->pid);
        else
            waitForProcess(pipe->pid);
    } catch (...) {
        // Called from the C library's fclose: nothing may leave. The child is gone.
    }
    return 0;
}

// LeakSanitizer's, which a sanitized build links and any other leaves null.
extern "C" void __lsan_ignore_object(const void* object) __attribute__((weak));

// The file handle of LuaJIT's io library, as its handles are laid out.
struct LuaJitFile
{
    std::FILE* stream;
    std::uint32_t type;
};

// Whether the userdata at `index`, just returned by io.open("/dev/null"), has that
// layout: the right size, and a stream on /dev/null where the layout puts it.
bool isLuaJitFile(lua_State* state, int index)
{
    if (!lua_isuserdata(state, index) || lua_objlen(state, index) != sizeof(LuaJitFile)) return false;
    const LuaJitFile* file = static_cast<const LuaJitFile*>(lua_touserdata(state, index));
    struct stat status = {};
    return file->stream != nullptr && ::fstat(::fileno(file->stream), &status) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == makedev(1, 3);
}

// glibc's popen modes: one of r and w, any number of e (close on exec, which every
// descriptor of the server has anyway).
bool parseMode(const char* mode, bool& reading)
{
    int reads = 0;
    int writes = 0;
    for (; *mode; ++mode) {
        if (*mode == 'r')
            ++reads;
        else if (*mode == 'w')
            ++writes;
        else if (*mode != 'e')
            return false;
    }
    reading = reads > 0;
    return (reads > 0) != (writes > 0);
}

// io.popen: the file handle is made by LuaJIT's own io.open (the upvalue) on
// /dev/null, then given the command's stream in place of that one, so that every
// method, io.type, io.lines and io.input/io.output take it as LuaJIT's own. Outside
// the barrier: between the Lua calls nothing of C++ is alive.
int ioPopen(lua_State* state)
{
    refuseIfGivenUp(state);
    const char* command = luaL_checkstring(state, 1);
    const char* mode = luaL_optstring(state, 2, "r");
    bool reading = true;
    if (!parseMode(mode, reading)) {
        errno = EINVAL;
        return luaL_fileresult(state, 0, command);
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_pushliteral(state, "/dev/null");
    lua_pushstring(state, reading ? "r" : "w");
    lua_call(state, 2, 3);
    if (lua_isnil(state, -3)) return 3;
    lua_pop(state, 2);
    if (!isLuaJitFile(state, -1)) return luaL_error(state, "io.popen: the file handles of this Lua are not known");
    int error = 0;
    std::FILE* stream = openCommandStream(command, reading, error);
    if (stream == nullptr) {
        errno = error;
        return luaL_fileresult(state, 0, command);
    }
    LuaJitFile* file = static_cast<LuaJitFile*>(lua_touserdata(state, -1));
    std::fclose(file->stream);
    file->stream = stream;
    return 1;
}

int osExecute(lua_State* state)
{
    refuseIfGivenUp(state);
    if (lua_isnoneornil(state, 1)) {
        lua_pushinteger(state, ::access(kShell, X_OK) == 0 ? 1 : 0);
        return 1;
    }
    const std::string command = luaL_checkstring(state, 1);
    lua_pushinteger(state, runShellCommand(command));
    return 1;
}

// A function of LuaJIT's io or os library that reaches the file system by name (the
// upvalue), refused to an instance the event loop gave up on as its module calls are.
// The arguments and results pass through unchanged.
int refusedOnceGivenUp(lua_State* state)
{
    refuseIfGivenUp(state);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

// Wraps each of `names` of the library table on the stack top in refusedOnceGivenUp.
void guardLibraryFunctions(lua_State* state, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        lua_getfield(state, -1, name);
        if (lua_isfunction(state, -1)) {
            lua_pushcclosure(state, refusedOnceGivenUp, 1);
            lua_setfield(state, -2, name);
        } else {
            lua_pop(state, 1);
        }
    }
}

} // namespace

UnwaitedCommandStreams::UnwaitedCommandStreams()
{
    ++tUnwaited;
}

UnwaitedCommandStreams::~UnwaitedCommandStreams()
{
    --tUnwaited;
}

std::FILE* openCommandStream(const std::string& command, bool reading, int& error)
{
    try {
        PipeEnds ends;
        makePipe(ends);
        std::array<int, 3> streams = {kServerStream, kServerStream, kServerStream};
        if (reading)
            streams[1] = ends.write.get();
        else
            streams[0] = ends.read.get();
        auto pipe = std::make_unique<CommandPipe>();
        // Its one owner is the C library's stream, whose memory the leak check does not
        // read: a stream still open at the end (a script given up on while it reads one)
        // would show its pipe as lost. Closing the stream frees it.
        if (__lsan_ignore_object)
            __lsan_ignore_object(pipe.get());
        pipe->pid = spawnProcess(kShell, {"-c", command}, streams, error);
        if (pipe->pid < 0) return nullptr;
        pipe->end.reset(reading ? ends.read.get() : ends.write.get());
        (reading ? ends.read : ends.write).release();
        const cookie_io_functions_t functions = {readCommand, writeCommand, seekCommand, closeCommand};
        std::FILE* stream = ::fopencookie(pipe.get(), reading ? "r" : "w", functions);
        if (stream == nullptr) {
            error = errno;
            closeCommand(pipe.release());
            return nullptr;
        }
        pipe.release();
        return stream;
    } catch (const Poco::Exception& e) {
        error = e.code() != 0 ? e.code() : EAGAIN;
    } catch (...) {
        error = ENOMEM;
    }
    return nullptr;
}

int runShellCommand(const std::string& command)
{
    try {
        int error = 0;
        const pid_t pid = spawnProcess(kShell, {"-c", command}, {kServerStream, kServerStream, kServerStream}, error);
        if (pid < 0)
            return kShellNotExecuted;
        return waitForProcess(pid);
    } catch (...) {
        return -1;
    }
}

void replaceShellCalls(lua_State* state)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "io");
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, "open");
        if (lua_isfunction(state, -1)) {
            lua_pushcclosure(state, ioPopen, 1);
            lua_setfield(state, -2, "popen");
        } else {
            lua_pop(state, 1);
        }
        guardLibraryFunctions(state, {"open", "lines", "input", "output", "tmpfile"});
    }
    lua_pop(state, 1);
    lua_getfield(state, LUA_GLOBALSINDEX, "os");
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, osExecute);
        lua_setfield(state, -2, "execute");
        // setlocale changes the whole process: what every other instance formats and
        // parses, and the server's own number texts.
        guardLibraryFunctions(state, {"remove", "rename", "tmpname", "setlocale"});
    }
    lua_pop(state, 1);
}
