#include "Libs/LibScreen.h"

#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibScreen::LibScreen(ScriptHost* owner) : Lib(owner), _logger(Poco::Logger::get("LibScreen"))
{
}

void LibScreen::capture(ByteVector& /*image*/, const ScreenRect& /*rect*/, bool /*flag*/, int /*number*/)
{
}

int LibScreen::monitorCount()
{
    return 0;
}

namespace {

int screenCapture(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    const int count = lua_gettop(state);
    ScreenRect rect;
    // Fewer than four arguments are not read at all.
    if (count >= 4) {
        rect.x = static_cast<int>(luaL_checkinteger(state, 1));
        rect.y = static_cast<int>(luaL_checkinteger(state, 2));
        rect.w = static_cast<int>(luaL_checkinteger(state, 3));
        rect.h = static_cast<int>(luaL_checkinteger(state, 4));
    }
    const bool flag = count >= 5 && lua_toboolean(state, 5);
    const int number = count >= 6 ? static_cast<int>(luaL_optnumber(state, 6, -1)) : -1;
    if (context.isNull()) throw Poco::NullPointerException();
    ByteVector image;
    context->libs().screen().capture(image, rect, flag, number);
    lua_createtable(state, 0, 5);
    lua_pushinteger(state, rect.x);
    lua_setfield(state, -2, "x");
    lua_pushinteger(state, rect.y);
    lua_setfield(state, -2, "y");
    lua_pushinteger(state, rect.w);
    lua_setfield(state, -2, "w");
    lua_pushinteger(state, rect.h);
    lua_setfield(state, -2, "h");
    if (!image.empty()) {
        lua_pushlstring(state, image.data(), image.size());
        lua_setfield(state, -2, "image");
    }
    return 1;
}

int screenMonitors(lua_State* state)
{
    lua_pushinteger(state, requireContext(state)->libs().screen().monitorCount());
    return 1;
}

const luaL_Reg kScreenFunctions[] = {
    {"capture", luaExceptionBarrier<screenCapture>},
    {"monitors", luaExceptionBarrier<screenMonitors>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_screen(lua_State* state)
{
    return registerLibrary(state, "screen", kScreenFunctions);
}
