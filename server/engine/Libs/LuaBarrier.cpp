#include "Libs/LuaBarrier.h"

#include <exception>

#include <Poco/Exception.h>

int runInBarrier(lua_State* state, lua_CFunction body)
{
    int result = 0;
    // Only plain values live in this frame while lua_error unwinds it: every handler
    // pushes its text and ends, destroying the exception, before the error is raised.
    try {
        result = body(state);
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
        lua_pushlstring(state, "caught (...)", 12);
        result = -1;
    }
    if (result < 0) return lua_error(state);
    return result;
}
