#include "Libs/OsExtensions.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Message.h>

#include "App/Engine.h"
#include "Libs/FsModule.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaValues.h"
#include "Libs/Process.h"

namespace {

constexpr const char* kOpener = "xdg-open";

int osSleep(lua_State* state)
{
    const long milliseconds = static_cast<int>(luaL_checkinteger(state, 1));
    if (milliseconds < 1) return 0;
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    // A signal resumes the sleep with what is left; any other failure ends it.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    return 0;
}

void warnAsRoot(InstanceContext& context)
{
    if (::geteuid() == 0)
        context.libs().log().write(Poco::Message::PRIO_WARNING, "open as root is not recommended");
}

int osOpen(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    warnAsRoot(*context);
    startProcess(kOpener, {luaL_checkstring(state, 1)});
    return 0;
}

int osOpenAll(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    warnAsRoot(*context);
    Poco::Path folder = resolveArgument(state, *context, 1);
    folder.makeDirectory();
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        const std::string path = folder.toString() + it.name();
        const Poco::File entry(path);
        if (!entry.exists() || !entry.isFile()) continue;
        startProcess(kOpener, {path});
    }
    return 0;
}

// The arguments after the program: the values of a table in second place (and
// nothing after it), else every further argument, each as luaToString gives it.
void collectArguments(lua_State* state, std::vector<std::string>& arguments)
{
    const int count = lua_gettop(state);
    if (count >= 2 && lua_istable(state, 2)) {
        lua_pushnil(state);
        while (lua_next(state, 2) != 0) {
            arguments.push_back(luaToString(state, -1));
            lua_pop(state, 1);
        }
        return;
    }
    for (int i = 2; i <= count; ++i) arguments.push_back(luaToString(state, i));
}

int osStart(lua_State* state)
{
    const std::string program = luaL_checkstring(state, 1);
    std::vector<std::string> arguments;
    collectArguments(state, arguments);
    startProcess(program, arguments);
    return 0;
}

int osThrow(lua_State* state)
{
    const std::string message = lua_gettop(state) == 0 ? "exception" : luaL_checkstring(state, 1);
    throw std::runtime_error(message);
}

// Records the request; false when there is no server to stop. Never throws.
bool requestTermination(int status)
{
    Engine* engine = Engine::instance;
    if (engine == nullptr) return false;
    engine->terminationRequest().request(status);
    return true;
}

// Outside the barrier: a bad argument keeps Lua's own message, and nothing of C++ is
// alive when the error unwinds. Refused to an instance the event loop gave up on, as its
// module calls are: a thread that comes back from a finaliser does not end the server.
int osExit(lua_State* state)
{
    refuseIfGivenUp(state);
    int status = 0;
    if (lua_isboolean(state, 1))
        status = lua_toboolean(state, 1) ? 0 : 1;
    else
        status = static_cast<int>(luaL_optinteger(state, 1, 0));
    if (!requestTermination(status)) return luaL_error(state, "exit: no server to stop");
    return luaL_error(state, "exit: the server stops with status %d", status);
}

// Outside the barrier: a bad argument keeps Lua's own message. Halves go away from
// zero; with a step, the nearest multiple of it.
int mathRound(lua_State* state)
{
    double x = luaL_checknumber(state, 1);
    double step = 1;
    if (lua_gettop(state) >= 2) {
        step = luaL_checknumber(state, 2);
        x /= step;
    }
    const double rounded = x < 0 ? std::ceil(x - 0.5) : std::floor(x + 0.5);
    lua_pushnumber(state, step * rounded);
    return 1;
}

void setFunction(lua_State* state, const char* name, lua_CFunction function)
{
    lua_pushcclosure(state, function, 0);
    lua_setfield(state, -2, name);
}

} // namespace

void extendOsLibrary(lua_State* state)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "os");
    if (lua_istable(state, -1)) {
        setFunction(state, "sleep", luaExceptionBarrier<osSleep>);
        setFunction(state, "open", luaExceptionBarrier<osOpen>);
        setFunction(state, "openall", luaExceptionBarrier<osOpenAll>);
        setFunction(state, "start", luaExceptionBarrier<osStart>);
        setFunction(state, "throw", luaExceptionBarrier<osThrow>);
        setFunction(state, "exit", osExit);
    }
    lua_pop(state, 1);
}

void extendMathLibrary(lua_State* state)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "math");
    if (lua_istable(state, -1)) setFunction(state, "round", mathRound);
    lua_pop(state, 1);
}
