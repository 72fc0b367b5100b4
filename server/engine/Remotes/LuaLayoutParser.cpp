#include "Remotes/LuaLayoutParser.h"

#include <lua.hpp>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "Libs/LuaValues.h"


namespace {

// The text of the key or value at `index`; never converts in place (which would
// confuse lua_next).
std::string textAt(lua_State* state, int index)
{
    return luaToString(state, index);
}

} // namespace

LuaLayoutParser::LuaLayoutParser(const Poco::Path& dir, lua_State* state)
    : LayoutParser(dir), _logger(Poco::Logger::get("LuaLayoutParser")), _state(state)
{
}

void LuaLayoutParser::enter(std::size_t depth)
{
    // A table that holds itself, or a very deep one, would otherwise recurse until
    // the C stack ran out.
    if (depth > kMaxDepth)
        throw Poco::Exception(Poco::format("layout table nested deeper than %z levels", kMaxDepth));
    if (!lua_checkstack(_state, 4))
        throw Poco::Exception("layout table: Lua stack cannot grow");
}

void LuaLayoutParser::parseLayout(Layout& layout)
{
    if (!lua_istable(_state, -1))
        return;
    enter(0);
    lua_pushnil(_state);
    while (lua_next(_state, -2) != 0)
    {
        const std::string key = textAt(_state, -2);
        if (key == "default")
        {
            layout.setDefault(Control());
            parseControlAt(layout.mutableDefault(), 1);
        }
        else
            setLayoutProperty(layout, key, textAt(_state, -1), std::string());
        lua_settop(_state, -2);
    }
}

void LuaLayoutParser::parseControl(Control& control)
{
    parseControlAt(control, 0);
}

void LuaLayoutParser::parseChildren(Control& control)
{
    parseChildrenAt(control, 0);
}

void LuaLayoutParser::parseControlAt(Control& control, std::size_t depth)
{
    if (!lua_istable(_state, -1))
        return;
    enter(depth);
    lua_pushnil(_state);
    while (lua_next(_state, -2) != 0)
    {
        const int keyType = lua_type(_state, -2);
        if (keyType == LUA_TSTRING)
        {
            const std::string key = textAt(_state, -2);
            if (key == "children")
                parseChildrenAt(control, depth + 1);
            else
                setControlProperty(control, key, textAt(_state, -1), std::string());
        }
        else if (keyType == LUA_TNUMBER && lua_istable(_state, -1))
        {
            if (!control.hasChildren())
                control.setChildren(std::vector<Control>());
            control.mutableChildren().emplace_back();
            parseControlAt(control.mutableChildren().back(), depth + 1);
        }
        lua_settop(_state, -2);
    }
    if (!control.hasID())
        control.setID(generateId("lua"));
}

void LuaLayoutParser::parseChildrenAt(Control& control, std::size_t depth)
{
    if (!lua_istable(_state, -1))
        return;
    enter(depth);
    control.setChildren(std::vector<Control>());
    lua_pushnil(_state);
    while (lua_next(_state, -2) != 0)
    {
        if (lua_istable(_state, -1))
        {
            control.mutableChildren().emplace_back();
            parseControlAt(control.mutableChildren().back(), depth + 1);
        }
        lua_settop(_state, -2);
    }
}

namespace {

// Runs `parse` with the value at `index` pushed on top, and pops it however it ends.
template <typename Parse>
void withValueOnTop(lua_State* state, int index, Parse parse)
{
    if (!lua_checkstack(state, 1))
        throw Poco::Exception("layout table: Lua stack cannot grow");
    const int top = lua_gettop(state);
    lua_pushvalue(state, index);
    try
    {
        parse();
    }
    catch (...)
    {
        lua_settop(state, top);
        throw;
    }
    lua_settop(state, top);
}

} // namespace

void parseLuaLayout(lua_State* state, int index, const Poco::Path& dir, Layout& layout)
{
    LuaLayoutParser parser(dir, state);
    withValueOnTop(state, index, [&] { parser.parseLayout(layout); });
}

void parseLuaControl(lua_State* state, int index, const Poco::Path& dir, Control& control)
{
    LuaLayoutParser parser(dir, state);
    withValueOnTop(state, index, [&] { parser.parseControl(control); });
}
