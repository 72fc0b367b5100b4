#include "Libs/LibLog.h"

#include <cstring>

#include <Poco/Message.h>

#include "App/LogText.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibLog::LibLog(ScriptHost* owner) : Lib(owner), _logger(Poco::Logger::get("LibLog"))
{
}

void LibLog::write(int priority, const std::string& text)
{
    if (_logger.getLevel() < priority || !_logger.getChannel()) return;
    _logger.log(Poco::Message(_logger.name(), text, static_cast<Poco::Message::Priority>(priority)));
}

namespace {

// Argument 1 as the text of a log line: up to its first zero byte, cut as a log
// message takes a script's text.
std::string lineText(lua_State* state)
{
    const char* text = luaL_checkstring(state, 1);
    return cutLogText(text, std::strlen(text), kMaxScriptLogText);
}

// The text is read before the context, so a bad argument is reported first.
template <int Priority>
int logText(lua_State* state)
{
    const std::string text = lineText(state);
    requireContext(state)->libs().log().write(Priority, text);
    return 0;
}

// info looks for its instance before it reads its argument.
int logInfo(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string text = lineText(state);
    context->libs().log().write(Poco::Message::PRIO_INFORMATION, text);
    return 0;
}

const luaL_Reg kLogFunctions[] = {
    {"trace", luaExceptionBarrier<logText<Poco::Message::PRIO_TRACE>>},
    {"info", luaExceptionBarrier<logInfo>},
    {"warn", luaExceptionBarrier<logText<Poco::Message::PRIO_WARNING>>},
    {"error", luaExceptionBarrier<logText<Poco::Message::PRIO_ERROR>>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_log(lua_State* state)
{
    return registerLibrary(state, "log", kLogFunctions);
}
