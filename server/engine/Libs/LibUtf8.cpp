#include "Libs/LibUtf8.h"

#include <string>
#include <vector>

#include <Poco/Exception.h>

#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Util/StringUtils.h"
#include "Util/UTF8String.h"

namespace {

// An operation on the text of argument 1; its other arguments start at index 2 both
// as a module function (utf8.sub(s, 1)) and as a method (u:sub(1)).
using TextOperation = int (*)(lua_State* state, const UTF8String& text);

void pushSlice(lua_State* state, const UTF8Slice& slice)
{
    lua_pushlstring(state, slice.data ? slice.data : "", static_cast<std::size_t>(slice.size));
}

void pushText(lua_State* state, const std::string& text)
{
    lua_pushlstring(state, text.data(), text.size());
}

int opStartsWith(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.startsWith(luaL_checkstring(state, 2)));
    return 1;
}

int opEndsWith(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.endsWith(luaL_checkstring(state, 2)));
    return 1;
}

int opContains(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.contains(luaL_checkstring(state, 2)));
    return 1;
}

int opIequals(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.iequals(luaL_checkstring(state, 2)));
    return 1;
}

int opEquals(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.equals(luaL_checkstring(state, 2)));
    return 1;
}

// A negative start, or a negative count other than -1 (the rest), gives the empty
// text: read as unsigned they would name a range that ends before it begins.
int opSub(lua_State* state, const UTF8String& text)
{
    const lua_Integer start = luaL_checkinteger(state, 2);
    const lua_Integer count = lua_gettop(state) > 2 ? luaL_checkinteger(state, 3) : -1;
    if (start < 0 || count < -1) {
        lua_pushliteral(state, "");
        return 1;
    }
    pushSlice(state, text.substring(static_cast<uint64_t>(start),
                                    count == -1 ? UTF8String::kNpos : static_cast<uint64_t>(count)));
    return 1;
}

int opChar(lua_State* state, const UTF8String& text)
{
    const int index = static_cast<int>(luaL_checkinteger(state, 2));
    const UTF8Slice slice = index < 0 ? UTF8Slice() : text.charAt(static_cast<uint64_t>(index));
    if (slice.isNull) throw Poco::Exception("index out of bounds");
    pushSlice(state, slice);
    return 1;
}

int opLen(lua_State* state, const UTF8String& text)
{
    lua_pushinteger(state, static_cast<int>(text.charCount()));
    return 1;
}

int opIndexOf(lua_State* state, const UTF8String& text)
{
    const char* pattern = luaL_checkstring(state, 2);
    const int start = lua_gettop(state) > 2 ? static_cast<int>(luaL_checkinteger(state, 3)) : 0;
    // A negative start finds nothing, as an index past the text does.
    const uint64_t found = start < 0 ? UTF8String::kNpos : text.indexOf(pattern, static_cast<uint64_t>(start));
    lua_pushinteger(state, found == UTF8String::kNpos ? -1 : static_cast<int>(found));
    return 1;
}

int opLastIndexOf(lua_State* state, const UTF8String& text)
{
    const char* pattern = luaL_checkstring(state, 2);
    // Compared unsigned: every negative limit means no limit.
    const lua_Integer limit = lua_gettop(state) > 2 ? luaL_checkinteger(state, 3) : -1;
    const uint64_t found = text.lastIndexOf(pattern, static_cast<uint64_t>(limit));
    lua_pushnumber(state, found == UTF8String::kNpos ? -1 : static_cast<lua_Number>(found));
    return 1;
}

int opToLower(lua_State* state, const UTF8String& text)
{
    pushText(state, toLower(text.data()));
    return 1;
}

int opToUpper(lua_State* state, const UTF8String& text)
{
    pushText(state, toUpper(text.data()));
    return 1;
}

int opSplit(lua_State* state, const UTF8String& text)
{
    const std::vector<UTF8Slice> pieces = text.split(luaL_checkstring(state, 2));
    lua_createtable(state, static_cast<int>(pieces.size()), 0);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pushSlice(state, pieces[i]);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int opTrim(lua_State* state, const UTF8String& text)
{
    pushText(state, trim(text.data()));
    return 1;
}

int opReplace(lua_State* state, const UTF8String& text)
{
    const std::string from = luaL_checkstring(state, 2);
    const std::string to = luaL_checkstring(state, 3);
    pushText(state, replaceAll(text.data(), from, to));
    return 1;
}

int opEmpty(lua_State* state, const UTF8String& text)
{
    lua_pushboolean(state, text.byteLength() == 0);
    return 1;
}

int opRaw(lua_State* state, const UTF8String& text)
{
    lua_pushlstring(state, text.data(), static_cast<std::size_t>(text.byteLength()));
    return 1;
}

// utf8.<op>(s, ...): a UTF8String of argument 1 for this call only.
template <TextOperation Op>
int onText(lua_State* state)
{
    const UTF8String text(luaL_checkstring(state, 1));
    return Op(state, text);
}

// u:<op>(...): the object's own UTF8String.
template <TextOperation Op>
int onObject(lua_State* state)
{
    const UTF8String* text = checkObject<UTF8String>(state, 1, kUTF8StringType);
    if (!text) throw Poco::NullPointerException();
    return Op(state, *text);
}

// Items are the table's values (argument 2) or arguments 2 to the last; each must be
// a text (a number is taken in its text form).
int utf8Join(lua_State* state)
{
    const std::string separator = luaL_checkstring(state, 1);
    std::vector<std::string> items;
    if (lua_gettop(state) > 1 && lua_istable(state, 2)) {
        lua_pushnil(state);
        while (lua_next(state, 2) != 0) {
            if (!lua_isstring(state, -1)) throw Poco::InvalidArgumentException("join: an item is not a text");
            // A copy is converted, so the traversal's key is never touched.
            lua_pushvalue(state, -1);
            items.emplace_back(lua_tostring(state, -1));
            lua_pop(state, 2);
        }
    } else {
        for (int i = 2; i <= lua_gettop(state); ++i) items.emplace_back(luaL_checkstring(state, i));
    }
    pushText(state, join(separator, items));
    return 1;
}

// No barrier (an object constructor): Lua's own argument errors reach the script. A
// negative count other than -1 takes the whole text, as -1 does.
int utf8New(lua_State* state)
{
    const int arguments = lua_gettop(state);
    return pushObject<UTF8String>(state, kUTF8StringType, [&]() {
        if (arguments == 1) return new UTF8String(luaL_checkstring(state, 1));
        if (arguments == 2) {
            const int count = static_cast<int>(luaL_checkinteger(state, 2));
            const char* text = luaL_checkstring(state, 1);
            return new UTF8String(text, count < 0 ? UTF8String::kNpos : static_cast<uint64_t>(count));
        }
        return new UTF8String("");
    });
}

const luaL_Reg kUtf8Functions[] = {
    {"startswith", luaExceptionBarrier<onText<opStartsWith>>},
    {"endswith", luaExceptionBarrier<onText<opEndsWith>>},
    {"contains", luaExceptionBarrier<onText<opContains>>},
    {"iequals", luaExceptionBarrier<onText<opIequals>>},
    {"equals", luaExceptionBarrier<onText<opEquals>>},
    {"sub", luaExceptionBarrier<onText<opSub>>},
    {"char", luaExceptionBarrier<onText<opChar>>},
    {"len", luaExceptionBarrier<onText<opLen>>},
    {"indexof", luaExceptionBarrier<onText<opIndexOf>>},
    {"lastindexof", luaExceptionBarrier<onText<opLastIndexOf>>},
    {"tolower", luaExceptionBarrier<onText<opToLower>>},
    {"toupper", luaExceptionBarrier<onText<opToUpper>>},
    {"split", luaExceptionBarrier<onText<opSplit>>},
    {"trim", luaExceptionBarrier<onText<opTrim>>},
    {"replace", luaExceptionBarrier<onText<opReplace>>},
    {"join", luaExceptionBarrier<utf8Join>},
    {"empty", luaExceptionBarrier<onText<opEmpty>>},
    {"new", utf8New},
    {nullptr, nullptr},
};

const luaL_Reg kUtf8Methods[] = {
    {"raw", luaExceptionBarrier<onObject<opRaw>>},
    {"startswith", luaExceptionBarrier<onObject<opStartsWith>>},
    {"endswith", luaExceptionBarrier<onObject<opEndsWith>>},
    {"contains", luaExceptionBarrier<onObject<opContains>>},
    {"iequals", luaExceptionBarrier<onObject<opIequals>>},
    {"equals", luaExceptionBarrier<onObject<opEquals>>},
    {"sub", luaExceptionBarrier<onObject<opSub>>},
    {"char", luaExceptionBarrier<onObject<opChar>>},
    {"len", luaExceptionBarrier<onObject<opLen>>},
    {"indexof", luaExceptionBarrier<onObject<opIndexOf>>},
    {"lastindexof", luaExceptionBarrier<onObject<opLastIndexOf>>},
    {"tolower", luaExceptionBarrier<onObject<opToLower>>},
    {"toupper", luaExceptionBarrier<onObject<opToUpper>>},
    {"split", luaExceptionBarrier<onObject<opSplit>>},
    {"trim", luaExceptionBarrier<onObject<opTrim>>},
    {"replace", luaExceptionBarrier<onObject<opReplace>>},
    {"empty", luaExceptionBarrier<onObject<opEmpty>>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_utf8(lua_State* state)
{
    registerObjectType(state, kUTF8StringType, kUtf8Methods, deleteObject<UTF8String, kUTF8StringType>);
    return registerLibrary(state, "utf8", kUtf8Functions);
}
