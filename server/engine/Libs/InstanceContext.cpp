#include "Libs/InstanceContext.h"

#include <Poco/Exception.h>

InstanceContext::InstanceContext(ScriptHost& host, const std::string& remoteId, const Poco::UUID& instanceId,
                                 const AgentRequest& request, const Poco::Path& scriptPath)
    : _host(host),
      _remoteId(remoteId),
      _libs(&host),
      _instanceId(instanceId),
      _connectionId(request.connectionId),
      _scriptPath(scriptPath),
      _request(request)
{
}

void registerContextAddress(lua_State* state, void* address)
{
    lua_pushlightuserdata(state, address);
    lua_setfield(state, LUA_REGISTRYINDEX, kContextRegistryKey);
}

InstanceContextPtr getContext(lua_State* state)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "context");
    void* address = lua_touserdata(state, -1);
    lua_getfield(state, LUA_REGISTRYINDEX, kContextRegistryKey);
    void* registered = lua_touserdata(state, -1);
    lua_pop(state, 2);
    // Only the address the environment was set up with is taken: a script that puts
    // another userdata into the global must not have it read as a context pointer.
    if (!address || address != registered)
        throw Poco::Exception("context not available at current execution state");
    return *static_cast<InstanceContextPtr*>(address);
}

InstanceContextPtr requireContext(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    if (context.isNull()) throw Poco::NullPointerException();
    return context;
}
