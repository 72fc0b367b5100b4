#pragma once

#include <lua.hpp>
#include <Poco/Logger.h>

#include "Util/ByteVector.h"
#include "Libs/Lib.h"

// A rectangle of the screen: x, y, width, height.
struct ScreenRect
{
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

// Native state of the `screen` module. This system captures nothing and counts no
// monitors; the Lua interface is complete so that scripts using it run unchanged.
// Used on the event-loop thread.
class LibScreen : public Lib
{
public:
    explicit LibScreen(ScriptHost* owner);

    // Fills `image` with the capture of `rect` (`flag` and `number` select the format
    // of a real capture). Leaves it empty here.
    void capture(ByteVector& image, const ScreenRect& rect, bool flag, int number);
    // The number of monitors: 0 here.
    int monitorCount();

private:
    Poco::Logger& _logger;
};

// Opener of the `screen` module (capture, monitors); defines no global.
int luaopen_screen(lua_State* state);
