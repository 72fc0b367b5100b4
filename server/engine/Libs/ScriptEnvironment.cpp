#include "Libs/ScriptEnvironment.h"

#include <stdexcept>
#include <string>

#include <Poco/Logger.h>

#include "Libs/FsModule.h"
#include "Libs/InstanceContext.h"
#include "Libs/LibBuffer.h"
#include "Libs/LibData.h"
#include "Libs/LibExtension.h"
#include "Libs/LibDevice.h"
#include "Libs/LibDigitizer.h"
#include "Libs/LibGPIO.h"
#include "Libs/LibHttp.h"
#include "Libs/LibJoystick.h"
#include "Libs/LibKeyboard.h"
#include "Libs/LibLog.h"
#include "Libs/LibMouse.h"
#include "Libs/LibScreen.h"
#include "Libs/LibServer.h"
#include "Libs/LibSocket.h"
#include "Libs/LibTimer.h"
#include "Libs/LibUtf8.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaValues.h"
#include "Libs/OsExtensions.h"
#include "Libs/ShellCommands.h"
#include "Libs/PsModule.h"
#include "Libs/ScriptGuard.h"
#include "Libs/ScriptModule.h"
#include "Libs/TextLoader.h"

namespace {

struct ChunkPiece
{
    const char* text;
    int tabs;
};

// The proxy chunks are one line each, every piece followed by its tabs.
template <std::size_t N>
std::string joinPieces(const ChunkPiece (&pieces)[N])
{
    std::string chunk;
    for (const ChunkPiece& piece : pieces) {
        chunk += piece.text;
        chunk.append(static_cast<std::size_t>(piece.tabs), '\t');
    }
    return chunk;
}

const ChunkPiece kLayoutPieces[] = {
    {"layout = setmetatable({}, {", 10},
    {"__index = function (Ct,Ck)", 11},
    {"return setmetatable({}, {", 11},
    {"__index = function (Pt,Pk)", 11},
    {"error(\"getting is not supported\");", 6},
    {"end,", 15},
    {"__newindex = function (Pt,Pk,Pv)", 9},
    {"libs.server.update(Ck, Pk, Pv);", 8},
    {"end", 15},
    {"})", 15},
    {"end,", 15},
    {"__newindex = function (Ct,Ck,Cv)", 9},
    {"libs.server.update(Ck, \"text\", Cv);", 6},
    {"end", 15},
    {"});", 0},
};

const ChunkPiece kSettingsPieces[] = {
    {"settings = setmetatable({}, {", 5},
    {"__index = function (Pt,Pk)", 7},
    {"return libs.server.get(Pk);", 5},
    {"end,", 11},
    {"__newindex = function (Pt,Pk,Pv)", 5},
    {"libs.server.set(Pk,Pv);", 6},
    {"end", 11},
    {"});", 0},
};

struct Module
{
    const char* name;
    lua_CFunction opener;
};

// The built-in modules in the order they are opened: mouse, keyboard, joystick, timer,
// log, server, utf8, device, data, fs, http, extension, ps, script, socket, serial,
// buffer, screen, digitizer, gpio. Each module takes its place here once its opener
// exists; `require` of one not listed fails as for any unknown module.
const Module kModules[] = {
    {"mouse", openMouseLibrary},
    {"keyboard", openKeyboardLibrary},
    {"joystick", openJoystickLibrary},
    {"timer", luaopen_timer},
    {"log", luaopen_log},
    {"server", openServerLibrary},
    {"utf8", luaopen_utf8},
    {"device", openDeviceLibrary},
    {"data", luaopen_data},
    {"fs", luaopen_fs},
    {"http", openHttpLibrary},
    {"extension", luaopen_extension},
    {"ps", luaopen_ps},
    {"script", luaopen_script},
    {"socket", openSocketLibrary},
    {"serial", openSerialLibrary},
    {"buffer", luaopen_buffer},
    {"screen", luaopen_screen},
    {"digitizer", openDigitizerLibrary},
    {"gpio", luaopen_gpio},
};

// Runs a chunk as the guard's call and drops its results or its error: a failing step
// of the set-up is skipped and the next one runs.
void runChunk(lua_State* state, const std::string& chunk)
{
    const int top = lua_gettop(state);
    if (loadTextBuffer(state, chunk.data(), chunk.size(), chunk.c_str()) == 0)
        ScriptGuard::call(state, 0, LUA_MULTRET);
    lua_settop(state, top);
}

int includeBody(lua_State* state)
{
    const std::string name = lua_tostring(state, 1);
    const std::string path = std::string(lua_tostring(state, lua_upvalueindex(1))) + name;
    lua_settop(state, 0);
    // The guard's call gives its stops as text, as for any other script call.
    if (loadTextFile(state, path.c_str()) != 0 || ScriptGuard::call(state, 0, LUA_MULTRET) != 0)
        throw std::runtime_error(luaToString(state, -1));
    return 0;
}

// The argument is checked before the barrier, so a bad one reaches the script as
// Lua's own argument error rather than "caught (...)".
int luaInclude(lua_State* state)
{
    luaL_checklstring(state, 1, nullptr);
    return luaExceptionBarrier<includeBody>(state);
}

int luaPrint(lua_State* state)
{
    static Poco::Logger& lua = Poco::Logger::get("Lua");
    static Poco::Logger& output = Poco::Logger::get("Output");
    const std::string text = luaToLogText(state, 1);
    lua.information(text);
    if (output.information()) output.information("Lua: " + text);
    return 0;
}

} // namespace

const std::string& layoutChunk()
{
    static const std::string chunk = joinPieces(kLayoutPieces);
    return chunk;
}

const std::string& settingsChunk()
{
    static const std::string chunk = joinPieces(kSettingsPieces);
    return chunk;
}

void setupGlobals(lua_State* state, void* contextAddress, const Poco::Path& folder)
{
    for (const char* name : {"meta", "actions", "events", "libs"}) {
        lua_newtable(state);
        lua_setfield(state, LUA_GLOBALSINDEX, name);
    }
    runChunk(state, layoutChunk());
    runChunk(state, settingsChunk());

    const std::string folderText = folder.toString();
    lua_pushlstring(state, folderText.data(), folderText.size());
    lua_pushcclosure(state, luaInclude, 1);
    lua_setfield(state, LUA_GLOBALSINDEX, "include");

    lua_pushcfunction(state, luaExceptionBarrier<luaPrint>);
    lua_setfield(state, LUA_GLOBALSINDEX, "print");

    lua_pushlightuserdata(state, contextAddress);
    lua_setfield(state, LUA_GLOBALSINDEX, "context");
    registerContextAddress(state, contextAddress);

    lua_pushboolean(state, 0);
    lua_setfield(state, LUA_GLOBALSINDEX, "OS_WINDOWS");
    lua_pushboolean(state, 1);
    lua_setfield(state, LUA_GLOBALSINDEX, "OS_LINUX");
    lua_pushboolean(state, 0);
    lua_setfield(state, LUA_GLOBALSINDEX, "OS_OSX");
}

// Each module's step does what its chunk "libs.<name> = require("<name>");" does,
// without compiling twenty chunks for every state and without require's search: the
// opener just stored in package.preload, which is where require would find it, is called
// with the name, its table cached in package.loaded (true for no table, as require
// does) and stored in libs. A step that fails is skipped, as a failing chunk is.
void openLibraries(lua_State* state)
{
    // Everything made here stays alive: collecting while the tables grow would only
    // mark them again and again.
    lua_gc(state, LUA_GCSTOP, 0);
    extendOsLibrary(state);
    replaceShellCalls(state);
    extendMathLibrary(state);
    const int top = lua_gettop(state);
    lua_getfield(state, LUA_GLOBALSINDEX, "package");
    lua_getfield(state, LUA_GLOBALSINDEX, "libs");
    const int libs = lua_gettop(state);
    lua_getfield(state, LUA_REGISTRYINDEX, "_LOADED");
    const int loaded = lua_gettop(state);
    if (lua_istable(state, libs - 1) && lua_istable(state, libs) && lua_istable(state, loaded)) {
        lua_getfield(state, libs - 1, "preload");
        const int preload = lua_gettop(state);
        if (lua_istable(state, preload)) {
            for (const Module& module : kModules) {
                lua_pushcclosure(state, module.opener, 0);
                lua_pushvalue(state, -1);
                lua_setfield(state, preload, module.name);
                lua_pushstring(state, module.name);
                if (lua_pcall(state, 1, 1, 0) == 0) {
                    if (lua_isnil(state, -1)) {
                        lua_pop(state, 1);
                        lua_pushboolean(state, 1);
                    }
                    lua_pushvalue(state, -1);
                    lua_setfield(state, loaded, module.name);
                    lua_setfield(state, libs, module.name);
                }
                lua_settop(state, preload);
            }
        }
        // os.script = libs.script.default
        lua_getfield(state, libs, "script");
        lua_getfield(state, LUA_GLOBALSINDEX, "os");
        if (lua_istable(state, -2) && lua_istable(state, -1)) {
            lua_getfield(state, -2, "default");
            lua_setfield(state, -2, "script");
        }
    }
    lua_settop(state, top);
    lua_gc(state, LUA_GCRESTART, 0);
}

void addPackagePath(lua_State* state, const Poco::Path& folder)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "package");
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, "path");
        std::string path = lua_isstring(state, -1) ? lua_tostring(state, -1) : "";
        lua_pop(state, 1);
        path += ";" + folder.toString() + "?.lua";
        lua_pushlstring(state, path.data(), path.size());
        lua_setfield(state, -2, "path");
    }
    lua_pop(state, 1);
}
