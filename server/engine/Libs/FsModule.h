#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Path.h>

class InstanceContext;

// The `fs` module: the computer's files and folders for a remote's script. Stateless;
// every function runs on the thread that runs the calling script and blocks it for
// its file system work. Path arguments are taken relative to the remote's folder.

// Opener of the `fs` module (39 functions); defines no global.
int luaopen_fs(lua_State* state);

// `text` parsed as a path (a leading "~" is the home folder) and resolved against
// the folder `base`: when the text with its environment variables expanded is an
// absolute path, that path; otherwise `base` with the unexpanded path appended ("."
// and ".." folded). Never touches the file system.
Poco::Path resolvePath(const Poco::Path& base, const std::string& text);

// The path argument at `index` (a string or a number, else Lua's argument error)
// resolved against the remote folder of `context`.
Poco::Path resolveArgument(lua_State* state, const InstanceContext& context, int index);

// The functions of the module that read, write, create, delete, copy, move and list
// (FsContents.cpp), registered by luaopen_fs. Each is a barrier body.
int fsRead(lua_State* state);
int fsReadLines(lua_State* state);
int fsWrite(lua_State* state);
int fsWriteLines(lua_State* state);
int fsAppend(lua_State* state);
int fsAppendLines(lua_State* state);
int fsCreateFile(lua_State* state);
int fsCreateDir(lua_State* state);
int fsCreateDirs(lua_State* state);
int fsDelete(lua_State* state);
int fsRename(lua_State* state);
int fsMove(lua_State* state);
int fsCopy(lua_State* state);
int fsList(lua_State* state);
int fsDirs(lua_State* state);
int fsFiles(lua_State* state);
