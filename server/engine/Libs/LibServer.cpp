#include "Libs/LibServer.h"

#include <memory>
#include <string>
#include <vector>

#include <json/writer.h>
#include <Poco/Exception.h>

#include "App/Engine.h"
#include "App/EngineConfig2.h"
#include "Libs/IAgentClient.h"
#include "Libs/InstanceContext.h"
#include "Libs/LibData.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptHost.h"
#include "Libs/ScriptLayoutParser.h"

namespace {

int serverGet(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string defaultValue = lua_gettop(state) < 2 ? std::string() : luaL_checkstring(state, 2);
    const std::string key = luaL_checkstring(state, 1);
    const std::string value = context->host().remoteSetting(context->remoteId(), key, defaultValue);
    lua_pushlstring(state, value.data(), value.size());
    return 1;
}

int serverSet(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string value = luaL_checkstring(state, 2);
    const std::string key = luaL_checkstring(state, 1);
    context->host().setRemoteSetting(context->remoteId(), key, value);
    return 0;
}

int serverConnect(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::string name = luaL_checkstring(state, 1);
    if (!Engine::instance) throw Poco::NullPointerException("no configuration");
    const Json::Value accounts = Engine::instance->config().value(Setting::Connect);
    const Json::Value* account = accounts.isObject() ? accounts.find(name.data(), name.data() + name.size()) : nullptr;
    if (!account || account->isNull()) {
        lua_pushnil(state);
        return 1;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // Through the data module's reader, so an account reads as data.fromjson gives it
    // (real booleans, every number).
    varToLua(state, LibData::fromJson(Json::writeString(writer, *account)), VarToLuaMode::StrictJson);
    return 1;
}

// load and unload: the creating connection asks for the remote named by argument 1.
template <void (IAgentClient::*Operation)(const AgentRequest&)>
int serverRemoteRequest(lua_State* state)
{
    const std::string remoteId = luaL_checkstring(state, 1);
    InstanceContextPtr context = requireContext(state);
    const AgentRequest request(context->connectionId(), remoteId);
    (context->host().getClient().*Operation)(request);
    return 0;
}

int serverRun(lua_State* state)
{
    const std::string target = luaL_checkstring(state, 1);
    const std::string name = luaL_checkstring(state, 2);
    const int count = lua_gettop(state);
    std::vector<Extra> values;
    values.reserve(count > 2 ? static_cast<std::size_t>(count - 2) : 0);
    for (int i = 3; i <= count; ++i) {
        Extra extra;
        extra.setValue(luaToString(state, i));
        values.push_back(std::move(extra));
    }
    Extras extras;
    extras.setValues(std::move(values));
    Action action;
    action.setTarget(target);
    action.setName(name);
    action.setExtras(std::move(extras));
    InstanceContextPtr context = requireContext(state);
    const AgentRequest request = context->request();
    context->host().getClient().runAction(request, action);
    return 0;
}

// The controls of the table arguments from `first` to the top, taken from the last
// to the first (each popped once parsed), so the list is in reverse argument order.
std::vector<Control> controlsFromTables(lua_State* state, ScriptLayoutParser& parser, int first)
{
    std::vector<Control> controls;
    const int count = lua_gettop(state);
    for (int i = count; i >= first; --i) {
        Control control;
        parser.parseControl(control);
        controls.push_back(std::move(control));
        lua_pop(state, 1);
    }
    return controls;
}

Control propertyControl(ScriptLayoutParser& parser, const std::string& id, const std::string& property,
                        const std::string& value)
{
    Control control;
    parser.setControlProperty(control, property, value);
    // Set last, so a property named "id" cannot change it.
    control.setID(id);
    return control;
}

int serverUpdate(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    std::unique_ptr<ScriptLayoutParser> parser = context->host().newLayoutParser(context->folder(), state);
    const int count = lua_gettop(state);
    std::string remoteId;
    std::vector<Control> controls;
    if (count >= 1 && lua_istable(state, 1)) {
        remoteId = context->request().remoteId;
        controls = controlsFromTables(state, *parser, 1);
    } else if (count >= 2 && lua_istable(state, 2)) {
        remoteId = luaL_checkstring(state, 1);
        controls = controlsFromTables(state, *parser, 2);
    } else if (count == 3) {
        remoteId = context->request().remoteId;
        controls.push_back(propertyControl(*parser, luaL_checkstring(state, 1), luaL_checkstring(state, 2),
                                           luaToString(state, 3)));
    } else if (count == 4) {
        remoteId = luaL_checkstring(state, 1);
        controls.push_back(propertyControl(*parser, luaL_checkstring(state, 2), luaL_checkstring(state, 3),
                                           luaToString(state, 4)));
    }
    Layout layout;
    layout.setControls(std::move(controls));
    const AgentRequest request(context->connectionId(), remoteId);
    context->host().getClient().sendUpdate(request, layout);
    return 0;
}

const luaL_Reg kServerFunctions[] = {
    {"load", luaExceptionBarrier<serverRemoteRequest<&IAgentClient::loadRemote>>},
    {"run", luaExceptionBarrier<serverRun>},
    {"update", luaExceptionBarrier<serverUpdate>},
    {"unload", luaExceptionBarrier<serverRemoteRequest<&IAgentClient::unloadRemote>>},
    {"get", luaExceptionBarrier<serverGet>},
    {"set", luaExceptionBarrier<serverSet>},
    {"connect", luaExceptionBarrier<serverConnect>},
    {nullptr, nullptr},
};

const luaL_Reg kSerialFunctions[] = {
    {nullptr, nullptr},
};

} // namespace

int openServerLibrary(lua_State* state)
{
    return registerLibrary(state, "server", kServerFunctions);
}

int openSerialLibrary(lua_State* state)
{
    return registerLibrary(state, "serial", kSerialFunctions);
}
