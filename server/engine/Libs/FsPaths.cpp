#include "Libs/FsModule.h"

#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/NumberFormatter.h>
#include <Poco/RandomStream.h>
#include <Poco/Timestamp.h>

#include "App/Engine.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

Poco::Path resolvePath(const Poco::Path& base, const std::string& text)
{
    const Poco::Path path(text);
    const Poco::Path expanded(Poco::Path::expand(path.toString()));
    if (expanded.isAbsolute()) return Poco::Path(expanded.toString());
    Poco::Path result(base);
    result.makeDirectory();
    // Variables of a path that stays relative are kept as written.
    result.resolve(path);
    return Poco::Path(result.toString());
}

Poco::Path resolveArgument(lua_State* state, const InstanceContext& context, int index)
{
    return resolvePath(context.folder(), luaL_checkstring(state, index));
}

namespace {

void pushText(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

std::string folderText(Poco::Path path)
{
    path.makeDirectory();
    return path.toString();
}

// The name a path shows: its file name, or for a folder path its last folder name.
std::string shownName(const Poco::Path& path)
{
    if (!path.getFileName().empty()) return path.getFileName();
    return path.depth() > 0 ? path[path.depth() - 1] : std::string();
}

// Where a name's extension begins: after its last dot, unless that dot leads the name.
std::string::size_type extensionDot(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

double seconds(const Poco::Timestamp& time)
{
    return static_cast<double>(time.epochMicroseconds() / 1000000);
}

// Lower-case letters from the system's random source: names nobody can guess.
std::string randomLetters(std::size_t count)
{
    Poco::RandomInputStream random;
    std::string letters;
    while (letters.size() < count) {
        const int byte = random.get();
        if (byte == EOF) throw Poco::IOException("random source gave too few bytes");
        // 234 = 9 * 26: drawing below it keeps every letter equally likely.
        if ((byte & 0xFF) < 234) letters += static_cast<char>('a' + (byte & 0xFF) % 26);
    }
    return letters;
}

int remoteFile(lua_State* state)
{
    pushText(state, requireContext(state)->scriptPath().toString());
    return 1;
}

int remoteDir(lua_State* state)
{
    pushText(state, folderText(requireContext(state)->folder()));
    return 1;
}

int workingDir(lua_State* state)
{
    pushText(state, folderText(Poco::Path(Poco::Path::current())));
    return 1;
}

int homeDir(lua_State* state)
{
    pushText(state, folderText(Poco::Path(Poco::Path::home())));
    return 1;
}

// Outside a running server (tests, tools) the engine is absent: the running
// executable stands in for its recorded path.
int appDir(lua_State* state)
{
    Poco::Path application;
    if (Engine::instance) {
        application = Engine::instance->getPaths().app;
    } else {
        char buffer[4096];
        const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
        if (length <= 0) throw Poco::SystemException("cannot find the application's path");
        application = Poco::Path(std::string(buffer, static_cast<std::size_t>(length)));
    }
    pushText(state, application.parent().toString());
    return 1;
}

int path(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    pushText(state, resolveArgument(state, *context, 1).toString());
    return 1;
}

int absolute(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    pushText(state, resolveArgument(state, *context, 1).absolute().toString());
    return 1;
}

int combine(lua_State* state)
{
    requireContext(state);
    Poco::Path path(luaL_checkstring(state, 1));
    const int count = lua_gettop(state);
    for (int i = 2; i <= count; ++i) {
        const std::string part = luaL_checkstring(state, i);
        if (!path.getFileName().empty()) path.pushDirectory(path.getFileName());
        path.setFileName(part);
    }
    pushText(state, path.toString());
    return 1;
}

int parent(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    pushText(state, resolveArgument(state, *context, 1).parent().toString());
    return 1;
}

int name(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const Poco::Path path = resolveArgument(state, *context, 1);
    const std::string shown = shownName(path);
    // Only a file name loses its extension: a folder's name ("music.d/") is kept whole.
    pushText(state, path.getFileName().empty() ? shown : shown.substr(0, extensionDot(shown)));
    return 1;
}

int fullName(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    pushText(state, shownName(resolveArgument(state, *context, 1)));
    return 1;
}

int extension(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string file = resolveArgument(state, *context, 1).getFileName();
    const std::string::size_type dot = extensionDot(file);
    pushText(state, dot == std::string::npos ? std::string() : file.substr(dot + 1));
    return 1;
}

int expand(lua_State* state)
{
    requireContext(state);
    pushText(state, Poco::Path::expand(luaL_checkstring(state, 1)));
    return 1;
}

// The form "<temp folder>tmp<pid><8 letters>", with letters drawn from the system's
// random source: counted names would let another local user guess the next one.
int temp(lua_State* state)
{
    requireContext(state);
    pushText(state, Poco::Path::temp() + "tmp" + Poco::NumberFormatter::format(static_cast<long>(::getpid())) +
                        randomLetters(8));
    return 1;
}

int roots(lua_State* state)
{
    requireContext(state);
    std::vector<std::string> list;
    Poco::Path::listRoots(list);
    lua_createtable(state, static_cast<int>(list.size()), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        pushText(state, list[i]);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// The file system's view of the path argument at index 1.
Poco::File argumentFile(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    return Poco::File(resolveArgument(state, *context, 1));
}

int exists(lua_State* state)
{
    // A failed examination (a dangling link included) reads as absent.
    lua_pushboolean(state, argumentFile(state).exists());
    return 1;
}

int isFile(lua_State* state)
{
    lua_pushboolean(state, argumentFile(state).isFile());
    return 1;
}

int isDir(lua_State* state)
{
    lua_pushboolean(state, argumentFile(state).isDirectory());
    return 1;
}

int isHidden(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string shown = shownName(resolveArgument(state, *context, 1));
    lua_pushboolean(state, !shown.empty() && shown[0] == '.');
    return 1;
}

int size(lua_State* state)
{
    lua_pushnumber(state, static_cast<double>(argumentFile(state).getSize()));
    return 1;
}

int created(lua_State* state)
{
    lua_pushnumber(state, seconds(argumentFile(state).created()));
    return 1;
}

int modified(lua_State* state)
{
    lua_pushnumber(state, seconds(argumentFile(state).getLastModified()));
    return 1;
}

int special(lua_State*)
{
    throw "not implemented";
}

const luaL_Reg kFsFunctions[] = {
    {"remotefile", luaExceptionBarrier<remoteFile>},
    {"remotedir", luaExceptionBarrier<remoteDir>},
    {"workingdir", luaExceptionBarrier<workingDir>},
    {"homedir", luaExceptionBarrier<homeDir>},
    {"appdir", luaExceptionBarrier<appDir>},
    {"files", luaExceptionBarrier<fsFiles>},
    {"dirs", luaExceptionBarrier<fsDirs>},
    {"list", luaExceptionBarrier<fsList>},
    {"parent", luaExceptionBarrier<parent>},
    {"name", luaExceptionBarrier<name>},
    {"fullname", luaExceptionBarrier<fullName>},
    {"extension", luaExceptionBarrier<extension>},
    {"combine", luaExceptionBarrier<combine>},
    {"absolute", luaExceptionBarrier<absolute>},
    {"temp", luaExceptionBarrier<temp>},
    {"exists", luaExceptionBarrier<exists>},
    {"copy", luaExceptionBarrier<fsCopy>},
    {"move", luaExceptionBarrier<fsMove>},
    {"rename", luaExceptionBarrier<fsRename>},
    {"delete", luaExceptionBarrier<fsDelete>},
    {"path", luaExceptionBarrier<path>},
    {"createdir", luaExceptionBarrier<fsCreateDir>},
    {"createdirs", luaExceptionBarrier<fsCreateDirs>},
    {"createfile", luaExceptionBarrier<fsCreateFile>},
    {"expand", luaExceptionBarrier<expand>},
    {"roots", luaExceptionBarrier<roots>},
    {"isfile", luaExceptionBarrier<isFile>},
    {"isdir", luaExceptionBarrier<isDir>},
    {"ishidden", luaExceptionBarrier<isHidden>},
    {"size", luaExceptionBarrier<size>},
    {"created", luaExceptionBarrier<created>},
    {"modified", luaExceptionBarrier<modified>},
    {"read", luaExceptionBarrier<fsRead>},
    {"readlines", luaExceptionBarrier<fsReadLines>},
    {"write", luaExceptionBarrier<fsWrite>},
    {"writelines", luaExceptionBarrier<fsWriteLines>},
    {"append", luaExceptionBarrier<fsAppend>},
    {"appendlines", luaExceptionBarrier<fsAppendLines>},
    {"special", luaExceptionBarrier<special>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_fs(lua_State* state)
{
    return registerLibrary(state, "fs", kFsFunctions);
}
