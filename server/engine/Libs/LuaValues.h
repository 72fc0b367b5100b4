#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Dynamic/Var.h>

class Action;

// Stateless conversions between Lua values and native values. Each runs on the
// thread that uses the Lua state at the time.

// Deepest table nesting that luaToVar and varToLua convert; deeper raises.
constexpr int kMaxLuaNesting = 200;

// The text form of the value at `index`: numbers in the shortest form that reads back
// (1e+15, 0.1, inf), strings with all their bytes, "true"/"false", otherwise the type
// name ("nil", "table" ...), and "no value" past the stack top. The stack is unchanged;
// never fails.
std::string luaToString(lua_State* state, int index);

// luaToString of the value as a log message takes it: a string longer than
// kMaxScriptLogText (App/LogText.h) is cut to it, with no copy of the whole made.
std::string luaToLogText(lua_State* state, int index);

// The number text luaToString gives (the shortest form that reads back).
std::string formatLuaNumber(double value);

// Pushes exactly one value for `text`: true/false (any case) as booleans, a canonical
// number text (one that formats back to the same bytes) as a number, else the string.
void pushExtra(lua_State* state, const std::string& text);

// For the table on the stack top: the largest positive integer key, 0 when empty, -1
// as soon as a key is not a number whose integer part is positive. Stack unchanged.
int luaArrayLength(lua_State* state);

// The value on the stack top (which stays there) as a Var: tables become JSON arrays
// (keys 1..n, not too sparse) or JSON objects, strings (up to a zero byte), doubles,
// bools, else empty. Throws Poco::InvalidArgumentException for a table that contains
// itself or nests deeper than kMaxLuaNesting; the stack is then unchanged too.
Poco::Dynamic::Var luaToVar(lua_State* state);

// How varToLua treats booleans. Default: booleans as 1/0. StrictJson (the data
// module's JSON reader): booleans as booleans. Integers of any width become numbers in
// both (exact up to 2^53).
enum class VarToLuaMode
{
    Default,
    StrictJson
};

// Pushes exactly one value for `value`: JSON objects and arrays as tables, texts as
// strings, integers (bools as 1/0) and other numbers as numbers, anything else nil.
// Throws Poco::NullPointerException for a null object or array pointer and
// Poco::InvalidArgumentException past kMaxLuaNesting; what was pushed so far stays.
void varToLua(lua_State* state, const Poco::Dynamic::Var& value, VarToLuaMode mode = VarToLuaMode::Default);

// How the values of an action's Extras are handed to a handler: as one table with
// each value at its position in the list (holes where an Extra has no Value), or
// as one argument per value, skipping Extras without a Value.
enum class ActionArgsForm
{
    Table,
    Arguments
};

// Pushes the Extras values of `action` in `form` (each through pushExtra) and returns
// how many values it pushed (1 for the table form). Returns -1, having pushed nothing
// and logged an error on "Lua", when the Lua stack cannot hold them.
int pushActionArgs(lua_State* state, const Action& action, ActionArgsForm form);

// Writes the stack from index 1 to the top on standard output (a diagnostic aid).
void dumpLuaStack(lua_State* state);
