#include "Libs/LuaValues.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Libs/LuaState.h"
#include "Model/Records.h"

namespace {

class LuaValuesTest : public ::testing::Test
{
protected:
    LuaValuesTest() : _state(newLuaState()) { luaL_openlibs(L); }

    // Pushes the value of a Lua expression.
    void push(const std::string& expression)
    {
        ASSERT_EQ(0, luaL_dostring(L, ("return " + expression).c_str())) << lua_tostring(L, -1);
    }

    LuaState _state;
    lua_State* L = _state.get();
};

TEST_F(LuaValuesTest, ToStringGivesTheTextFormOfEveryType)
{
    const struct {
        const char* expression;
        std::string expected;
    } cases[] = {
        {"3", "3"},
        {"0.1", "0.1"},
        {"-2.5", "-2.5"},
        {"123456789012345", "123456789012345"},
        {"1e15", "1e+15"},
        {"1e-15", "0.000000000000001"},
        {"1e-16", "1e-16"},
        {"-0.0", "0"},
        {"1/0", "inf"},
        {"-1/0", "-inf"},
        {"0/0", "nan"},
        {"'a\\0b'", std::string("a\0b", 3)},
        {"nil", "nil"},
        {"true", "true"},
        {"false", "false"},
        {"{}", "table"},
        {"print", "function"},
        {"coroutine.create(print)", "thread"},
        {"io.stdout", "userdata"},
    };
    for (const auto& c : cases) {
        push(c.expression);
        EXPECT_EQ(c.expected, luaToString(L, -1)) << c.expression;
        EXPECT_EQ(1, lua_gettop(L));
        lua_pop(L, 1);
    }
    lua_pushlightuserdata(L, this);
    EXPECT_EQ("userdata", luaToString(L, -1));
    EXPECT_EQ("no value", luaToString(L, 5));
}

TEST_F(LuaValuesTest, PushExtraMakesOnlyCanonicalTextsNumbers)
{
    const struct {
        std::string text;
        int type;
        double number;
    } cases[] = {
        {"TRUE", LUA_TBOOLEAN, 1}, {"False", LUA_TBOOLEAN, 0}, {"42", LUA_TNUMBER, 42},
        {"-7", LUA_TNUMBER, -7}, {"0", LUA_TNUMBER, 0}, {"0.5", LUA_TNUMBER, 0.5},
        {"1e+15", LUA_TNUMBER, 1e15}, {"123456789012345", LUA_TNUMBER, 123456789012345.0},
        {"042", LUA_TSTRING, 0}, {"1.50", LUA_TSTRING, 0}, {"1.0", LUA_TSTRING, 0},
        {"1,000", LUA_TSTRING, 0}, {"+1", LUA_TSTRING, 0}, {"1e15", LUA_TSTRING, 0},
        {"-0", LUA_TSTRING, 0}, {"0x10", LUA_TSTRING, 0}, {"inf", LUA_TSTRING, 0},
        {" 1", LUA_TSTRING, 0}, {"1 ", LUA_TSTRING, 0}, {"", LUA_TSTRING, 0},
        {"1234567890123456", LUA_TSTRING, 0}, {"abc", LUA_TSTRING, 0}, {"-", LUA_TSTRING, 0},
        {"trUe", LUA_TBOOLEAN, 1}, {"truex", LUA_TSTRING, 0}, {"fals", LUA_TSTRING, 0}, {"tr\xc3\xbc", LUA_TSTRING, 0},
    };
    for (const auto& c : cases) {
        pushExtra(L, c.text);
        ASSERT_EQ(1, lua_gettop(L)) << c.text;
        EXPECT_EQ(c.type, lua_type(L, -1)) << "'" << c.text << "'";
        if (c.type == LUA_TNUMBER) {
            EXPECT_EQ(c.number, lua_tonumber(L, -1)) << c.text;
        } else if (c.type == LUA_TBOOLEAN) {
            EXPECT_EQ(c.number != 0, lua_toboolean(L, -1) != 0) << c.text;
        } else {
            EXPECT_EQ(c.text, luaToString(L, -1));
        }
        lua_pop(L, 1);
    }
    pushExtra(L, std::string("a\0b", 3));
    EXPECT_EQ(3u, lua_objlen(L, -1));
}

TEST_F(LuaValuesTest, ArrayLengthIsTheLargestPositiveKeyOrMinusOne)
{
    const struct {
        const char* table;
        int expected;
    } cases[] = {
        {"{}", 0}, {"{1, 2, 3}", 3}, {"{[1] = 1, [3] = 3}", 3}, {"{[2.5] = 1}", 2},
        {"{[0] = 1}", -1}, {"{[-1] = 1}", -1}, {"{1, a = 2}", -1}, {"{[true] = 1}", -1},
    };
    for (const auto& c : cases) {
        push(c.table);
        EXPECT_EQ(c.expected, luaArrayLength(L)) << c.table;
        EXPECT_EQ(1, lua_gettop(L)) << c.table;
        lua_pop(L, 1);
    }
}

TEST_F(LuaValuesTest, ToVarMakesArraysObjectsAndScalars)
{
    push("{}");
    Poco::Dynamic::Var empty = luaToVar(L);
    ASSERT_EQ(typeid(Poco::JSON::Object::Ptr), empty.type());
    EXPECT_EQ(0u, empty.extract<Poco::JSON::Object::Ptr>()->size());

    push("{[1] = 'a', [3] = 3}");
    Poco::JSON::Array::Ptr holes = luaToVar(L).extract<Poco::JSON::Array::Ptr>();
    ASSERT_EQ(3u, holes->size());
    EXPECT_EQ("a", holes->get(0).extract<std::string>());
    EXPECT_TRUE(holes->get(1).isEmpty());
    EXPECT_EQ(3.0, holes->get(2).extract<double>());

    push("{[1] = true, x = {1.5, 'y'}, [1.5] = 'half'}");
    Poco::JSON::Object::Ptr mixed = luaToVar(L).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(std::vector<std::string>({"1", "1.5", "x"}), mixed->getNames());
    EXPECT_TRUE(mixed->get("1").extract<bool>());
    EXPECT_EQ(2u, mixed->getArray("x")->size());

    push("'a\\0b'");
    EXPECT_EQ("a", luaToVar(L).extract<std::string>());
    push("print");
    EXPECT_TRUE(luaToVar(L).isEmpty());
    EXPECT_EQ(5, lua_gettop(L));
}

TEST_F(LuaValuesTest, ToVarBoundsSparseCyclicAndDeepTables)
{
    push("{[2147483647] = 1}");
    Poco::Dynamic::Var sparse = luaToVar(L);
    ASSERT_EQ(typeid(Poco::JSON::Object::Ptr), sparse.type());
    EXPECT_EQ(1u, sparse.extract<Poco::JSON::Object::Ptr>()->size());
    lua_pop(L, 1);

    const char* failing[] = {
        "(function() local t = {} t.self = t return t end)()",
        "(function() local t = {} t[1] = {t} return t end)()",
        "(function() local t = {} for i = 1, 300 do t = {t} end return t end)()",
    };
    for (const char* expression : failing) {
        push(expression);
        EXPECT_THROW(luaToVar(L), Poco::InvalidArgumentException) << expression;
        EXPECT_EQ(1, lua_gettop(L));
        lua_pop(L, 1);
    }
    // The same table twice, side by side, is not a cycle.
    push("(function() local t = {1} return {t, t} end)()");
    EXPECT_EQ(2u, luaToVar(L).extract<Poco::JSON::Array::Ptr>()->size());
}

TEST_F(LuaValuesTest, VarToLuaPushesParsedJson)
{
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var document = parser.parse(
        R"({"t": true, "f": false, "n": null, "half": 2.5, "small": -12, "s": "x",
            "big": 3000000000, "ms": 1700000000123, "neg": -5000000000, "a": [1, null, 3]})");
    varToLua(L, document);
    ASSERT_EQ(1, lua_gettop(L));
    lua_setglobal(L, "doc");
    const struct {
        const char* expression;
        std::string expected;
    } cases[] = {
        {"type(doc.t) .. doc.t", "number1"}, {"type(doc.f) .. doc.f", "number0"}, {"doc.n", "nil"},
        {"doc.half", "2.5"}, {"doc.small", "-12"}, {"doc.s", "x"}, {"doc.big", "3000000000"},
        {"doc.ms", "1700000000123"}, {"doc.neg", "-5000000000"}, {"#doc.a == 3 or #doc.a == 1", "true"},
        {"doc.a[2]", "nil"}, {"doc.a[3]", "3"},
    };
    for (const auto& c : cases) {
        push(c.expression);
        EXPECT_EQ(c.expected, luaToString(L, -1)) << c.expression;
        lua_pop(L, 1);
    }
}

TEST_F(LuaValuesTest, VarToLuaRefusesNullPointersAndDeepNesting)
{
    EXPECT_THROW(varToLua(L, Poco::JSON::Object::Ptr()), Poco::NullPointerException);
    lua_settop(L, 0);
    EXPECT_THROW(varToLua(L, Poco::JSON::Array::Ptr()), Poco::NullPointerException);
    lua_settop(L, 0);

    Poco::JSON::Array::Ptr deep = new Poco::JSON::Array;
    for (int i = 0; i < 300; ++i) {
        Poco::JSON::Array::Ptr outer = new Poco::JSON::Array;
        outer->add(deep);
        deep = outer;
    }
    EXPECT_THROW(varToLua(L, deep), Poco::InvalidArgumentException);
    lua_settop(L, 0);

    Poco::JSON::Object object;
    object.set("k", 1);
    varToLua(L, object);
    lua_getfield(L, -1, "k");
    EXPECT_EQ(1, lua_tonumber(L, -1));
}

Action actionWithValues(const std::vector<const char*>& values)
{
    Action action;
    action.setName("next");
    std::vector<Extra> extras;
    for (const char* value : values) {
        Extra extra;
        if (value) extra.setValue(value);
        extras.push_back(extra);
    }
    Extras list;
    list.setValues(extras);
    action.setExtras(list);
    return action;
}

TEST_F(LuaValuesTest, ActionArgsKeepPositionsInTablesAndSkipMissingArguments)
{
    const Action action = actionWithValues({"1", nullptr, "true", "abc"});
    EXPECT_EQ(3, pushActionArgs(L, action, ActionArgsForm::Arguments));
    EXPECT_EQ(LUA_TNUMBER, lua_type(L, 1));
    EXPECT_EQ(LUA_TBOOLEAN, lua_type(L, 2));
    EXPECT_EQ("abc", luaToString(L, 3));
    lua_settop(L, 0);

    EXPECT_EQ(1, pushActionArgs(L, action, ActionArgsForm::Table));
    lua_setglobal(L, "args");
    push("tostring(args[1]) .. tostring(args[2]) .. tostring(args[3]) .. args[4]");
    EXPECT_EQ("1niltrueabc", luaToString(L, -1));
    lua_settop(L, 0);

    EXPECT_EQ(0, pushActionArgs(L, Action(), ActionArgsForm::Arguments));
    EXPECT_EQ(1, pushActionArgs(L, Action(), ActionArgsForm::Table));
    EXPECT_EQ(0u, lua_objlen(L, -1));
}

TEST_F(LuaValuesTest, ActionArgsRefuseMoreValuesThanTheStackHolds)
{
    const Action action = actionWithValues(std::vector<const char*>(20000, "x"));
    EXPECT_EQ(-1, pushActionArgs(L, action, ActionArgsForm::Arguments));
    EXPECT_EQ(0, lua_gettop(L));
    EXPECT_EQ(1, pushActionArgs(L, action, ActionArgsForm::Table));
    EXPECT_EQ(20000u, lua_objlen(L, -1));
}

TEST(LuaState, OwnsItsStateAndIgnoresNull)
{
    { LuaState none(nullptr); }
    LuaState owned(newLuaState());
    lua_State* L = owned.get();
    lua_pushnumber(L, 1);
    {
        LuaStackGuard guard(L);
        lua_pushnumber(L, 2);
        lua_pushnumber(L, 3);
        EXPECT_EQ(1, guard.height());
    }
    EXPECT_EQ(1, lua_gettop(L));
}

} // namespace
