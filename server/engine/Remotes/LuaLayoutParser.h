#pragma once

#include <cstddef>

#include "Remotes/LayoutParser.h"

struct lua_State;
namespace Poco { class Logger; }

// Reads a layout, or one control, given as a Lua table: every key of a control or
// layout table is an attribute name, every value is taken as text; the layout's
// "default" entry is the root control, and a control's children are its positional
// table entries or its "children" table. Works on the value at the top of the stack
// and leaves the stack as it found it. Runs on the thread that owns the state.
class LuaLayoutParser : public LayoutParser
{
public:
    // Tables nested deeper than this (or one that contains itself) are refused.
    static const std::size_t kMaxDepth = 64;

    LuaLayoutParser(const Poco::Path& dir, lua_State* state);

    // Each does nothing when the top value is not a table. Throws Poco::Exception
    // for a table nested too deeply or a Lua stack that cannot grow, and passes the
    // attribute rules' errors (an unreadable image); what was set before stays.
    void parseLayout(Layout& layout);
    void parseControl(Control& control);
    void parseChildren(Control& control);

private:
    void parseControlAt(Control& control, std::size_t depth);
    void parseChildrenAt(Control& control, std::size_t depth);
    void enter(std::size_t depth);

    Poco::Logger& _logger;
    lua_State* _state;
};

// The same over the value at `index` of the stack, for callers that hold a state
// and an index (the script-side server module). The stack is left as it was.
void parseLuaLayout(lua_State* state, int index, const Poco::Path& dir, Layout& layout);
void parseLuaControl(lua_State* state, int index, const Poco::Path& dir, Control& control);
