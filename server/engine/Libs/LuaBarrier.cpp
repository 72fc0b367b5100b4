#include "Libs/LuaBarrier.h"

#include <cstring>
#include <exception>
#include <new>

#include <Poco/Exception.h>

#include "Libs/InstanceContext.h"
#include "Libs/ScriptGuard.h"
#include "Libs/ScriptMemory.h"

namespace {

// Frees what the modules of a given-up instance still hold on threads of their own (the
// give-up ended them already: Libs::abandon) on the thread they belong to; returns
// normally, whatever fails.
void endModules(lua_State* state)
{
    try {
        InstanceContextPtr context = getContext(state);
        if (context.isNull())
            return;
        context->libs().timer().stopAll();
        context->libs().sockets().endGivenUp();
    } catch (...) {
        // A state without an instance (a pre-run) has nothing to end.
    }
}

// Whether the Lua error being raised is LuaJIT's refusal of memory, whose value is its
// text "not enough memory", interned when the state was made.
bool isMemoryError(lua_State* state)
{
    if (lua_type(state, -1) != LUA_TSTRING)
        return false;
    std::size_t size = 0;
    const char* text = lua_tolstring(state, -1, &size);
    return size == std::strlen(kNotEnoughMemory) && std::memcmp(text, kNotEnoughMemory, size) == 0;
}

}  // namespace

void endGivenUpModules(lua_State* state)
{
    if (ScriptGuard::takeGivenUpEnd(state))
        endModules(state);
}

void refuseIfGivenUp(lua_State* state)
{
    if (!ScriptGuard::givenUp(state))
        return;
    endGivenUpModules(state);
    lua_pushstring(state, kGivenUpText);
    lua_error(state);
}

int runInBarrier(lua_State* state, lua_CFunction body)
{
    refuseIfGivenUp(state);
    int result = 0;
    // Only plain values live in this frame while lua_error unwinds it: every handler
    // pushes its text and ends, destroying the exception, before the error is raised.
    try {
        result = body(state);
    } catch (const std::bad_alloc&) {
        lua_pushstring(state, kNotEnoughMemory);
        result = -1;
    } catch (const char* text) {
        lua_pushstring(state, text ? text : "");
        result = -1;
    } catch (const Poco::Exception& e) {
        const std::string& text = e.displayText();
        lua_pushlstring(state, text.data(), text.size());
        result = -1;
    } catch (const std::exception& e) {
        lua_pushstring(state, e.what());
        result = -1;
    } catch (...) {
        // A Lua error unwinds as a foreign exception with its value on the stack: the
        // heap's refusal keeps its own text, as a native refusal does.
        if (isMemoryError(state))
            lua_pushstring(state, kNotEnoughMemory);
        else
            lua_pushlstring(state, "caught (...)", 12);
        result = -1;
    }
    if (result < 0) return lua_error(state);
    return result;
}
