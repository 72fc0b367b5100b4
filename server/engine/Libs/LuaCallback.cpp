#include "Libs/LuaCallback.h"

#include <Poco/Exception.h>

#include "App/LogText.h"
#include "Libs/ScriptGuard.h"
#include "Libs/ScriptHost.h"

namespace {

CallbackSink* sinkOf(const InstanceContextPtr& context)
{
    if (context.isNull()) throw Poco::NullPointerException();
    return &context->host().callbackSink();
}

} // namespace

LuaCallback::LuaCallback(lua_State* state, const InstanceContextPtr& context, int reference, ArgumentPusher pusher)
    : Callback(sinkOf(context), context->instanceId()), _reference(reference), _pusher(pusher),
      _stack(describeStack(state))
{
}

std::string LuaCallback::describeStack(lua_State* state)
{
    std::string text;
    lua_Debug record;
    for (int level = 0; lua_getstack(state, level, &record); ++level) {
        lua_getinfo(state, "nSl", &record);
        text += "[" + std::to_string(level) + "] " + record.short_src + ":" + std::to_string(record.currentline) +
                " -- " + (record.name ? record.name : "<unknown>") + " [" + (record.what ? record.what : "") + "]\n";
    }
    return text;
}

void LuaCallback::call(lua_State* state, const CallbackArgs* args, Poco::Logger& logger)
{
    if (_cancelled) return;
    if (!lua_checkstack(state, LUA_MINSTACK)) {
        logger.error("could not run callback: Lua stack exhausted");
        return;
    }
    const int top = lua_gettop(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, _reference);
    const int count = (args && _pusher) ? _pusher(state, args) : 0;
    if (ScriptGuard::call(state, count, 0) != 0) {
        size_t length = 0;
        const char* error = lua_tolstring(state, -1, &length);
        logger.error("could not run callback:\n   error: " +
                     (error ? cutLogText(error, length, kMaxScriptLogText) : std::string()) + "\n   stack: \n" + _stack);
    }
    lua_settop(state, top);
}

void LuaCallback::cancel(lua_State* state)
{
    if (_cancelled) return;
    luaL_unref(state, LUA_REGISTRYINDEX, _reference);
    _reference = LUA_NOREF;
    _cancelled = true;
}
