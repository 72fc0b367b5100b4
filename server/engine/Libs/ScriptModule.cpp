#include "Libs/ScriptModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <Poco/File.h>
#include <Poco/Path.h>

#include "Util/FileDescriptor.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/Process.h"
#include "Util/RandomUuid.h"
#include "Util/StringUtils.h"

namespace {

// The script file of one call, removed when the call ends however it ends. The
// temporary folder is shared with every local user, so the file gets a random name
// and is created only when nothing (not even a symbolic link) has that name, with
// mode 0700 set on the descriptor whatever the umask.
class ScriptFile
{
public:
    explicit ScriptFile(const std::string& content)
        : _path(Poco::Path::temp() + randomUuid().toString())
    {
        FileDescriptor file(::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!file.isOpen()) throwFileError(_path, errno);
        _created = true;
        if (::fchmod(file.get(), 0700) != 0) throwFileError(_path, errno);
        writeFully(file, content, _path);
        const int error = file.close();
        if (error != 0) throwFileError(_path, error);
    }
    ~ScriptFile()
    {
        if (_created) ::unlink(_path.c_str());
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
    bool _created = false;
};

int runScript(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    std::string text;
    const int count = lua_gettop(state);
    if (count >= 1 && !lua_istable(state, 1)) {
        for (int i = 1; i <= count; ++i) {
            text += luaL_checkstring(state, i);
            text += '\n';
        }
    }
    Poco::Path folder = context->folder();
    folder.makeDirectory();
    std::string content = startsWith(text, "#!") ? std::string() : std::string("#!/bin/sh\n");
    content += text;
    content += '\n';

    ProcessResult result;
    {
        const ScriptFile file(content);
        result = runProcess(file.path(), {}, folder.toString(), std::string());
    }
    const std::string output = trimOutput(result.output);
    if (iequals(output, "true"))
        lua_pushboolean(state, 1);
    else if (iequals(output, "false"))
        lua_pushboolean(state, 0);
    else
        lua_pushlstring(state, output.data(), output.size());
    const std::string error = trimOutput(result.error);
    lua_pushlstring(state, error.data(), error.size());
    lua_pushinteger(state, result.status);
    return 3;
}

const luaL_Reg kScriptFunctions[] = {
    {"default", luaExceptionBarrier<runScript>},
    {"shell", luaExceptionBarrier<runScript>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_script(lua_State* state)
{
    return registerLibrary(state, "script", kScriptFunctions);
}
