#include "Libs/PsModule.h"

#include <sys/sysinfo.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Exception.h>

#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/LuaValues.h"
#include "Libs/Process.h"
#include "Util/StringUtils.h"

namespace {

void pushText(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

// The text of an input value (a string or a number), up to its first zero byte.
std::string inputText(lua_State* state, int index)
{
    return luaL_checkstring(state, index);
}

// ps.run{command=, directory=, input=, args=}: keys in any case; the words of command
// come before the values of args whatever order the traversal meets them in.
int runWithOptions(lua_State* state)
{
    std::vector<std::string> commandWords;
    std::vector<std::string> extra;
    std::string directory;
    std::string input;
    lua_pushnil(state);
    while (lua_next(state, 1) != 0) {
        const std::string key = luaToString(state, -2);
        if (iequals(key, "command")) {
            splitCommandLine(luaToString(state, -1), commandWords);
        } else if (iequals(key, "directory")) {
            directory = luaToString(state, -1);
        } else if (iequals(key, "input")) {
            if (!lua_isstring(state, -1)) throw Poco::InvalidArgumentException("ps.run: input must be a text or a number");
            input = lua_tostring(state, -1);
        } else if (iequals(key, "args")) {
            if (!lua_istable(state, -1)) throw Poco::InvalidArgumentException("ps.run: args must be a table");
            const int table = lua_gettop(state);
            extra.clear();
            lua_pushnil(state);
            while (lua_next(state, table) != 0) {
                extra.push_back(luaToString(state, -1));
                lua_pop(state, 1);
            }
        }
        lua_pop(state, 1);
    }
    const std::string program = commandWords.empty() ? std::string() : commandWords.front();
    std::vector<std::string> arguments;
    if (!commandWords.empty()) arguments.assign(commandWords.begin() + 1, commandWords.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());

    const ProcessResult result = runProcess(program, arguments, directory, input);
    lua_createtable(state, 0, 3);
    pushText(state, result.output);
    lua_setfield(state, -2, "output");
    pushText(state, result.error);
    lua_setfield(state, -2, "error");
    lua_pushinteger(state, result.status);
    lua_setfield(state, -2, "result");
    return 1;
}

// ps.run(commandLine[, input]): a command line without a word names no program and
// gives the status of one that cannot be executed.
int run(lua_State* state)
{
    if (lua_istable(state, 1)) return runWithOptions(state);
    std::vector<std::string> words;
    splitCommandLine(luaL_checkstring(state, 1), words);
    const std::string input = lua_gettop(state) >= 2 ? inputText(state, 2) : std::string();
    const std::string program = words.empty() ? std::string() : words.front();
    if (!words.empty()) words.erase(words.begin());
    const ProcessResult result = runProcess(program, words, std::string(), input);
    pushText(state, trimOutput(result.output));
    pushText(state, trimOutput(result.error));
    lua_pushinteger(state, result.status);
    return 3;
}

int list(lua_State*)
{
    throw "not implemented";
}

void setNumber(lua_State* state, const char* name, double value)
{
    lua_pushnumber(state, value);
    lua_setfield(state, -2, name);
}

int usage(lua_State* state)
{
    struct sysinfo info = {};
    if (::sysinfo(&info) != 0) throw Poco::SystemException("cannot read the system information");
    const double unit = info.mem_unit ? info.mem_unit : 1;
    const double total = unit * static_cast<double>(info.totalram);
    const double used = unit * static_cast<double>(info.totalram - info.freeram);
    lua_createtable(state, 0, 4);
    setNumber(state, "memload", total > 0 ? static_cast<double>(static_cast<long long>(used / total * 100)) : 0);
    setNumber(state, "memphystotal", total);
    setNumber(state, "memphysused", used);
    setNumber(state, "cpuload", static_cast<double>(static_cast<long long>(sampleCpuLoad())));
    return 1;
}

const luaL_Reg kPsFunctions[] = {
    {"run", luaExceptionBarrier<run>},
    {"list", luaExceptionBarrier<list>},
    {"usage", luaExceptionBarrier<usage>},
    {nullptr, nullptr},
};

} // namespace

double sampleCpuLoad()
{
    // user, nice, system, idle in clock ticks; shared by every instance of every remote.
    static std::mutex mutex;
    static std::uint64_t previous[4] = {0, 0, 0, 0};  // guarded by mutex

    unsigned long long ticks[4] = {0, 0, 0, 0};
    std::FILE* stat = std::fopen("/proc/stat", "re");
    if (!stat) return -1;
    const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu", &ticks[0], &ticks[1], &ticks[2], &ticks[3]);
    std::fclose(stat);
    if (read != 4) return -1;

    std::lock_guard<std::mutex> lock(mutex);
    bool wentBack = false;
    std::uint64_t increase[4];
    for (int i = 0; i < 4; ++i) {
        wentBack = wentBack || ticks[i] < previous[i];
        increase[i] = ticks[i] - previous[i];
        previous[i] = ticks[i];
    }
    if (wentBack) return -1;
    const double busy = static_cast<double>(increase[0] + increase[1] + increase[2]);
    const double all = busy + static_cast<double>(increase[3]);
    return all > 0 ? busy / all * 100.0 : 0.0;
}

int luaopen_ps(lua_State* state)
{
    return registerLibrary(state, "ps", kPsFunctions);
}
