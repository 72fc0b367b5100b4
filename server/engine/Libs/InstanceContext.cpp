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

InstanceContextPtr getContext(lua_State* state)
{
    lua_getfield(state, LUA_GLOBALSINDEX, "context");
    void* address = lua_touserdata(state, -1);
    lua_pop(state, 1);
    if (!address) throw Poco::Exception("context not available at current execution state");
    return *static_cast<InstanceContextPtr*>(address);
}

InstanceContextPtr requireContext(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    if (context.isNull()) throw Poco::NullPointerException();
    return context;
}
