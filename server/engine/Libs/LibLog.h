#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Logger.h>

#include "Libs/Lib.h"

// Native state of the `log` module: every instance writes through the one logger
// "LibLog". Used on the event-loop thread; Poco's loggers lock for themselves.
class LibLog : public Lib
{
public:
    explicit LibLog(ScriptHost* owner);

    // Logs `text` at `priority` when the logger's level admits it and it has a channel.
    void write(int priority, const std::string& text);

private:
    Poco::Logger& _logger;
};

// Opener of the `log` module (trace, info, warn, error); defines no global.
int luaopen_log(lua_State* state);
