#include "Libs/TextLoader.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <Poco/Error.h>

namespace {

// The first byte of every chunk that LuaJIT takes for bytecode.
const char kBytecodeMark = '\x1b';
const char* const kRefusal = "only source text is accepted";

// Feeds the pieces of another reader through and stops at once, before the parser
// sees a byte, when the first piece starts with the bytecode mark.
struct TextReader
{
    lua_Reader inner;
    void* data;
    bool started = false;
    bool binary = false;
};

const char* readText(lua_State* state, void* self, std::size_t* size)
{
    auto* reader = static_cast<TextReader*>(self);
    const char* piece = reader->inner(state, reader->data, size);
    if (!reader->started) {
        reader->started = true;
        if (piece && *size > 0 && piece[0] == kBytecodeMark) {
            reader->binary = true;
            *size = 0;
            return nullptr;
        }
    }
    return piece;
}

// Loads through `inner`, text only; `what` names the chunk in the refusal. The mode
// "t" is a second lock: LuaJIT refuses bytecode itself behind a header line.
int loadText(lua_State* state, lua_Reader inner, void* data, const char* chunkName, const std::string& what)
{
    TextReader reader{inner, data};
    const int status = lua_loadx(state, readText, &reader, chunkName, "t");
    if (!reader.binary) return status;
    lua_pop(state, 1);
    const std::string text = "cannot load binary chunk" + what + ": " + kRefusal;
    lua_pushlstring(state, text.data(), text.size());
    return LUA_ERRSYNTAX;
}

struct BufferChunk
{
    const char* data;
    std::size_t size;
};

const char* readBuffer(lua_State*, void* self, std::size_t* size)
{
    auto* chunk = static_cast<BufferChunk*>(self);
    *size = chunk->size;
    chunk->size = 0;
    return *size > 0 ? chunk->data : nullptr;
}

struct FileChunk
{
    std::FILE* file;
    char buffer[LUAL_BUFFERSIZE];
};

const char* readFile(lua_State*, void* self, std::size_t* size)
{
    auto* chunk = static_cast<FileChunk*>(self);
    if (std::feof(chunk->file)) return nullptr;
    *size = std::fread(chunk->buffer, 1, sizeof chunk->buffer, chunk->file);
    return *size > 0 ? chunk->buffer : nullptr;
}

// load's reader over the function at index 1: each piece stays on the stack at index 5
// until the next is read.
const char* readFunction(lua_State* state, void*, std::size_t* size)
{
    luaL_checkstack(state, 2, "too many nested functions");
    lua_pushvalue(state, 1);
    lua_call(state, 0, 1);
    if (lua_isnil(state, -1)) {
        lua_pop(state, 1);
        *size = 0;
        return nullptr;
    }
    if (!lua_isstring(state, -1)) luaL_error(state, "reader function must return a string");
    lua_replace(state, 5);
    return lua_tolstring(state, 5, size);
}

// The results of load and loadfile: the function, with the table at `env` as its
// environment when one was given, or nil and the error text.
int loadResult(lua_State* state, int status, int env)
{
    if (status != 0) {
        lua_pushnil(state);
        lua_insert(state, -2);
        return 2;
    }
    if (lua_istable(state, env)) {
        lua_pushvalue(state, env);
        lua_setfenv(state, -2);
    }
    return 1;
}

// load (chunk [, chunkname [, mode [, env]]]) and loadstring.
int luaLoad(lua_State* state)
{
    const char* name = luaL_optstring(state, 2, nullptr);
    int status = 0;
    if (lua_type(state, 1) == LUA_TSTRING || lua_type(state, 1) == LUA_TNUMBER) {
        std::size_t size = 0;
        const char* text = lua_tolstring(state, 1, &size);
        lua_settop(state, 4);
        status = loadTextBuffer(state, text, size, name ? name : text);
    } else {
        luaL_checktype(state, 1, LUA_TFUNCTION);
        lua_settop(state, 5);
        status = loadText(state, readFunction, nullptr, name ? name : "=(load)", std::string());
    }
    return loadResult(state, status, 4);
}

// loadfile ([filename [, mode [, env]]]).
int luaLoadFile(lua_State* state)
{
    const char* path = luaL_optstring(state, 1, nullptr);
    lua_settop(state, 3);
    return loadResult(state, loadTextFile(state, path), 3);
}

// dofile ([filename]).
int luaDoFile(lua_State* state)
{
    const char* path = luaL_optstring(state, 1, nullptr);
    lua_settop(state, 1);
    if (loadTextFile(state, path) != 0) return lua_error(state);
    lua_call(state, 0, LUA_MULTRET);
    return lua_gettop(state) - 1;
}

bool readable(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return false;
    std::fclose(file);
    return true;
}

// require's searcher of Lua files along package.path (the package table is upvalue 1):
// the loaded chunk, or the text that lists the files tried.
int searchLuaFile(lua_State* state)
{
    const char* name = luaL_checkstring(state, 1);
    lua_getfield(state, lua_upvalueindex(1), "path");
    const char* pathText = lua_tostring(state, -1);
    if (!pathText) return luaL_error(state, "'package.path' must be a string");
    std::string file = name;
    for (char& c : file)
        if (c == '.') c = '/';
    const std::string templates = pathText;
    std::string tried;
    for (std::size_t start = 0; start <= templates.size();) {
        std::size_t end = templates.find(';', start);
        if (end == std::string::npos) end = templates.size();
        std::string candidate = templates.substr(start, end - start);
        start = end + 1;
        if (candidate.empty()) continue;
        for (std::size_t mark = candidate.find('?'); mark != std::string::npos; mark = candidate.find('?', mark + file.size()))
            candidate.replace(mark, 1, file);
        if (!readable(candidate)) {
            tried += "\n\tno file '" + candidate + "'";
            continue;
        }
        if (loadTextFile(state, candidate.c_str()) != 0)
            return luaL_error(state, "error loading module '%s' from file '%s':\n\t%s", name, candidate.c_str(),
                              lua_tostring(state, -1));
        return 1;
    }
    lua_pushlstring(state, tried.data(), tried.size());
    return 1;
}

void setGlobalFunction(lua_State* state, const char* name, lua_CFunction function)
{
    lua_pushcfunction(state, function);
    lua_setfield(state, LUA_GLOBALSINDEX, name);
}

} // namespace

int loadTextBuffer(lua_State* state, const char* data, std::size_t size, const char* chunkName)
{
    BufferChunk chunk{data, size};
    return loadText(state, readBuffer, &chunk, chunkName, std::string());
}

int loadTextFile(lua_State* state, const char* path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(nullptr, std::fclose);
    if (path) {
        owned.reset(std::fopen(path, "rbe"));
        if (!owned) {
            const std::string error = Poco::Error::getMessage(errno);
            lua_pushfstring(state, "cannot open %s: %s", path, error.c_str());
            return LUA_ERRFILE;
        }
    }
    const std::string chunkName = path ? std::string("@") + path : std::string("=stdin");
    auto chunk = std::make_unique<FileChunk>();
    chunk->file = path ? owned.get() : stdin;
    const int status = loadText(state, readFile, chunk.get(), chunkName.c_str(), " " + chunkName.substr(1));
    if (std::ferror(chunk->file)) {
        const std::string error = Poco::Error::getMessage(errno);
        lua_pop(state, 1);
        lua_pushfstring(state, "cannot read %s: %s", chunkName.c_str() + 1, error.c_str());
        return LUA_ERRFILE;
    }
    return status;
}

void openTextOnlyLoading(lua_State* state)
{
    setGlobalFunction(state, "load", luaLoad);
    setGlobalFunction(state, "loadstring", luaLoad);
    setGlobalFunction(state, "loadfile", luaLoadFile);
    setGlobalFunction(state, "dofile", luaDoFile);
    const int top = lua_gettop(state);
    lua_getfield(state, LUA_GLOBALSINDEX, "package");
    if (lua_istable(state, -1)) {
        const int package = lua_gettop(state);
        lua_getfield(state, package, "loaders");
        if (lua_istable(state, -1)) {
            lua_pushvalue(state, package);
            lua_pushcclosure(state, searchLuaFile, 1);
            lua_rawseti(state, -2, 2);
        }
    }
    lua_settop(state, top);
}
