#include "Libs/LuaValues.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/NumericString.h>
#include <Poco/String.h>

#include "App/LogText.h"
#include "Libs/LuaState.h"
#include "Model/Records.h"
#include "Util/StringUtils.h"

namespace {

constexpr int kNumberBufferSize = 64;

// Writes the shortest text that reads back as `value`, plain from 1e-15 to below
// 1e+15, with an exponent outside; returns its length.
size_t formatNumber(char (&buffer)[kNumberBufferSize], double value)
{
    Poco::doubleToStr(buffer, kNumberBufferSize, value);
    return std::char_traits<char>::length(buffer);
}

// Decimal integer texts of at most 15 digits, without a leading zero or "-0", are
// exactly what the formatter writes for their value: the common extras ("1", "-7",
// "120") skip the parse and format round trip.
bool parseCanonicalInteger(const std::string& text, double& value)
{
    size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    const size_t digits = text.size() - i;
    if (digits == 0 || digits > 15) return false;
    if (text[i] == '0' && (digits > 1 || i == 1)) return false;
    long long number = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    value = static_cast<double>(text[0] == '-' ? -number : number);
    return true;
}

// 1 for "true", 0 for "false" (any case), -1 otherwise. ASCII texts are compared
// here; only a text with other characters needs the UTF-8 comparison.
int truthOf(const std::string& text)
{
    if (text.size() < 4 || text.size() > 12) return -1;
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        if (text.size() == 4 && Poco::icompare(text, "true") == 0) return 1;
        if (text.size() == 5 && Poco::icompare(text, "false") == 0) return 0;
        return -1;
    }
    if (iequals(text, "true")) return 1;
    if (iequals(text, "false")) return 0;
    return -1;
}

bool isCanonicalNumber(const std::string& text, double& value)
{
    if (text.empty()) return false;
    const char first = text[0];
    if (first != '-' && (first < '0' || first > '9')) return false;
    if (parseCanonicalInteger(text, value)) return true;
    if (!Poco::NumberParser::tryParseFloat(text, value, '.', ',')) return false;
    char buffer[kNumberBufferSize];
    const size_t length = formatNumber(buffer, value);
    return length == text.size() && text.compare(0, length, buffer, length) == 0;
}

// Largest positive integer key and entry count of the table on the top; -1 as the
// length when some key is not a positive integer (then the count is partial).
int scanTable(lua_State* state, int& count)
{
    int largest = 0;
    count = 0;
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
        ++count;
        const int key = lua_type(state, -2) == LUA_TNUMBER ? static_cast<int>(lua_tointeger(state, -2)) : 0;
        lua_pop(state, 1);
        if (key <= 0) {
            lua_pop(state, 1);
            return -1;
        }
        largest = std::max(largest, key);
    }
    return largest;
}

class VarReader
{
public:
    explicit VarReader(lua_State* state) : _state(state) {}

    Poco::Dynamic::Var read()
    {
        switch (lua_type(_state, -1)) {
        case LUA_TTABLE: return readTable();
        case LUA_TSTRING: return std::string(lua_tostring(_state, -1));
        case LUA_TNUMBER: return static_cast<double>(lua_tonumber(_state, -1));
        case LUA_TBOOLEAN: return lua_toboolean(_state, -1) != 0;
        default: return Poco::Dynamic::Var();
        }
    }

private:
    // A table converts to an array only when its holes are few: a lone key such as
    // 2147483647 must not make a two-thousand-million-element array.
    static bool denseEnough(int length, int count) { return length <= 2 * count + 64; }

    Poco::Dynamic::Var readTable()
    {
        const void* self = lua_topointer(_state, -1);
        if (std::find(_ancestors.begin(), _ancestors.end(), self) != _ancestors.end())
            throw Poco::InvalidArgumentException("table contains itself");
        if (static_cast<int>(_ancestors.size()) >= kMaxLuaNesting)
            throw Poco::InvalidArgumentException("tables nested too deeply");
        if (!lua_checkstack(_state, 4)) throw Poco::InvalidArgumentException("tables nested too deeply");
        _ancestors.push_back(self);
        int count = 0;
        const int length = scanTable(_state, count);
        Poco::Dynamic::Var result;
        if (length > 0 && denseEnough(length, count)) {
            Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
            for (int i = 1; i <= length; ++i) {
                lua_rawgeti(_state, -1, i);
                array->add(read());
                lua_pop(_state, 1);
            }
            result = array;
        } else {
            Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
            lua_pushnil(_state);
            while (lua_next(_state, -2) != 0) {
                object->set(luaToString(_state, -2), read());
                lua_pop(_state, 1);
            }
            result = object;
        }
        _ancestors.pop_back();
        return result;
    }

    lua_State* _state;
    std::vector<const void*> _ancestors;
};

class VarWriter
{
public:
    VarWriter(lua_State* state, VarToLuaMode mode) : _state(state), _mode(mode) {}

    void push(const Poco::Dynamic::Var& value, int depth)
    {
        const std::type_info& type = value.type();
        if (type == typeid(Poco::JSON::Object::Ptr)) {
            const Poco::JSON::Object::Ptr& object = value.extract<Poco::JSON::Object::Ptr>();
            if (object.isNull()) throw Poco::NullPointerException();
            pushObject(*object, depth);
        } else if (type == typeid(Poco::JSON::Object)) {
            pushObject(value.extract<Poco::JSON::Object>(), depth);
        } else if (type == typeid(Poco::JSON::Array::Ptr)) {
            const Poco::JSON::Array::Ptr& array = value.extract<Poco::JSON::Array::Ptr>();
            if (array.isNull()) throw Poco::NullPointerException();
            pushArray(*array, depth);
        } else if (type == typeid(Poco::JSON::Array)) {
            pushArray(value.extract<Poco::JSON::Array>(), depth);
        } else if (value.isString()) {
            const std::string text = value.convert<std::string>();
            lua_pushstring(_state, text.c_str());
        } else if (_mode == VarToLuaMode::StrictJson && type == typeid(bool)) {
            lua_pushboolean(_state, value.extract<bool>());
        } else if (value.isInteger()) {
            // Integers beyond 32 bits (millisecond times, 64-bit ids) arrive as numbers,
            // exact up to 2^53, instead of failing the whole document: data.tojson writes
            // such numbers as integers, and data.fromjson must read them back.
            if (value.isSigned())
                lua_pushnumber(_state, static_cast<lua_Number>(value.convert<Poco::Int64>()));
            else
                lua_pushnumber(_state, static_cast<lua_Number>(value.convert<Poco::UInt64>()));
        } else if (value.isNumeric()) {
            lua_pushnumber(_state, value.convert<double>());
        } else {
            lua_pushnil(_state);
        }
    }

private:
    void enter(int depth)
    {
        if (depth >= kMaxLuaNesting || !lua_checkstack(_state, 4))
            throw Poco::InvalidArgumentException("JSON values nested too deeply");
    }

    void pushObject(const Poco::JSON::Object& object, int depth)
    {
        enter(depth);
        lua_newtable(_state);
        for (const std::string& name : object.getNames()) {
            lua_pushlstring(_state, name.data(), name.size());
            push(object.get(name), depth + 1);
            lua_rawset(_state, -3);
        }
    }

    void pushArray(const Poco::JSON::Array& array, int depth)
    {
        enter(depth);
        const std::size_t size = array.size();
        lua_createtable(_state, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        for (std::size_t i = 0; i < size; ++i) {
            const Poco::Dynamic::Var element = array.get(static_cast<unsigned>(i));
            if (element.isEmpty()) continue;
            push(element, depth + 1);
            lua_rawseti(_state, -2, static_cast<int>(i + 1));
        }
    }

    lua_State* _state;
    VarToLuaMode _mode;
};

} // namespace

std::string formatLuaNumber(double value)
{
    char buffer[kNumberBufferSize];
    const size_t length = formatNumber(buffer, value);
    return std::string(buffer, length);
}

std::string luaToString(lua_State* state, int index)
{
    switch (lua_type(state, index)) {
    case LUA_TNUMBER: return formatLuaNumber(lua_tonumber(state, index));
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(state, index, &length);
        return std::string(text, length);
    }
    case LUA_TBOOLEAN: return lua_toboolean(state, index) ? "true" : "false";
    case LUA_TNONE: return "no value";
    default: return lua_typename(state, lua_type(state, index));
    }
}

std::string luaToLogText(lua_State* state, int index)
{
    if (lua_type(state, index) != LUA_TSTRING)
        return luaToString(state, index);
    size_t length = 0;
    const char* text = lua_tolstring(state, index, &length);
    return cutLogText(text, length, kMaxScriptLogText);
}

void pushExtra(lua_State* state, const std::string& text)
{
    const int truth = truthOf(text);
    if (truth >= 0) {
        lua_pushboolean(state, truth);
        return;
    }
    double value = 0;
    if (isCanonicalNumber(text, value))
        lua_pushnumber(state, value);
    else
        lua_pushlstring(state, text.data(), text.size());
}

int luaArrayLength(lua_State* state)
{
    int count = 0;
    return scanTable(state, count);
}

Poco::Dynamic::Var luaToVar(lua_State* state)
{
    LuaStackGuard guard(state);
    return VarReader(state).read();
}

void varToLua(lua_State* state, const Poco::Dynamic::Var& value, VarToLuaMode mode)
{
    VarWriter(state, mode).push(value, 0);
}

int pushActionArgs(lua_State* state, const Action& action, ActionArgsForm form)
{
    const std::vector<Extra>& extras = action.getExtras().getValues();
    if (form == ActionArgsForm::Table) {
        if (!lua_checkstack(state, 2)) {
            Poco::Logger::get("LuaInstance").error("Lua stack exhausted for action: " + action.getName());
            return -1;
        }
        lua_createtable(state, static_cast<int>(std::min<std::size_t>(extras.size(), 1 << 16)), 0);
        for (std::size_t i = 0; i < extras.size(); ++i) {
            if (!extras[i].hasValue()) continue;
            pushExtra(state, extras[i].getValue());
            lua_rawseti(state, -2, static_cast<int>(i + 1));
        }
        return 1;
    }
    const auto count = std::count_if(extras.begin(), extras.end(), [](const Extra& e) { return e.hasValue(); });
    // One argument per value: an action with more values than the Lua stack can take
    // is refused here rather than overflowing it.
    if (count > LUAI_MAXCSTACK / 2 || !lua_checkstack(state, static_cast<int>(count) + 2)) {
        Poco::Logger::get("LuaInstance")
            .error("too many arguments for action: " + action.getName() + " (" + std::to_string(count) + ")");
        return -1;
    }
    for (const Extra& extra : extras)
        if (extra.hasValue()) pushExtra(state, extra.getValue());
    return static_cast<int>(count);
}

void dumpLuaStack(lua_State* state)
{
    const int top = lua_gettop(state);
    for (int i = 1; i <= top; ++i) {
        switch (lua_type(state, i)) {
        case LUA_TNUMBER: std::printf("%g", lua_tonumber(state, i)); break;
        case LUA_TSTRING: std::printf("`%s'", lua_tostring(state, i)); break;
        case LUA_TBOOLEAN: std::printf(lua_toboolean(state, i) ? "true" : "false"); break;
        default: std::printf("%s", lua_typename(state, lua_type(state, i))); break;
        }
        std::printf("  ");
    }
    std::printf("\n");
}
