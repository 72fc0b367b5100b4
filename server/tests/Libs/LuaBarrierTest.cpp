#include "Libs/LuaBarrier.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

#include "Libs/LuaState.h"
#include "Libs/LuaValues.h"

namespace {

int throwsPoco(lua_State*) { throw Poco::FileNotFoundException("missing.txt"); }
int throwsEmptyNull(lua_State*) { throw Poco::NullPointerException(); }
int throwsStd(lua_State*) { throw std::runtime_error("standard failure"); }
int throwsText(lua_State*) { throw "plain text"; }
int throwsInt(lua_State*) { throw 42; }
int failsLuaCheck(lua_State* L) { luaL_checkstring(L, 1); return 0; }
int throwsBadAlloc(lua_State*) { throw std::bad_alloc(); }
// Lua's own refusal of memory, as the heap's allocator raises it.
int raisesMemoryError(lua_State* L)
{
    lua_pushstring(L, "not enough memory");
    lua_error(L);
    return 0;
}
int raisesOtherError(lua_State* L) { return luaL_error(L, "plain Lua error"); }
int raisesTop(lua_State* L)
{
    lua_pushstring(L, "raised as is");
    return -1;
}
int returnsTwo(lua_State* L)
{
    lua_pushnumber(L, 1);
    lua_pushnumber(L, 2);
    return 2;
}

// Runs `body` through the barrier in a protected call; the error text, or "ok:<n>".
std::string callThroughBarrier(lua_State* L, lua_CFunction function)
{
    const int top = lua_gettop(L);
    lua_pushcfunction(L, function);
    const int status = lua_pcall(L, 0, LUA_MULTRET, 0);
    const std::string result = status ? luaToString(L, -1) : "ok:" + std::to_string(lua_gettop(L) - top);
    lua_settop(L, top);
    return result;
}

TEST(LuaBarrier, TurnsEveryExceptionIntoTheLuaErrorOfItsKind)
{
    LuaState state(newLuaState());
    const struct {
        lua_CFunction function;
        const char* expected;
    } cases[] = {
        {luaExceptionBarrier<throwsPoco>, "File not found: missing.txt"},
        {luaExceptionBarrier<throwsEmptyNull>, "Null pointer"},
        {luaExceptionBarrier<throwsStd>, "standard failure"},
        {luaExceptionBarrier<throwsText>, "plain text"},
        {luaExceptionBarrier<throwsInt>, "caught (...)"},
        {luaExceptionBarrier<failsLuaCheck>, "caught (...)"},
        {luaExceptionBarrier<raisesOtherError>, "caught (...)"},
        {luaExceptionBarrier<throwsBadAlloc>, "not enough memory"},
        {luaExceptionBarrier<raisesMemoryError>, "not enough memory"},
        {luaExceptionBarrier<raisesTop>, "raised as is"},
        {luaExceptionBarrier<returnsTwo>, "ok:2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, callThroughBarrier(state.get(), c.function));
}

TEST(LuaBarrier, ManyFailuresLeaveTheStackAsItWas)
{
    LuaState state(newLuaState());
    luaL_openlibs(state.get());
    lua_State* L = state.get();
    lua_pushcfunction(L, luaExceptionBarrier<throwsPoco>);
    lua_setglobal(L, "fail");
    lua_pushcfunction(L, luaExceptionBarrier<failsLuaCheck>);
    lua_setglobal(L, "check");
    ASSERT_EQ(0, luaL_loadstring(L, "local n = 0 for i = 1, 50000 do "
                                    "if not pcall(fail) then n = n + 1 end "
                                    "if not pcall(check) then n = n + 1 end end return n"));
    ASSERT_EQ(0, lua_pcall(L, 0, 1, 0)) << lua_tostring(L, -1);
    EXPECT_EQ(100000, lua_tonumber(L, -1));
    EXPECT_EQ(1, lua_gettop(L));
}

} // namespace
