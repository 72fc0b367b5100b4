#pragma once

#include <string>

#include <lua.hpp>
#include <Poco/Path.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include "Libs/AgentRequest.h"
#include "Libs/Libs.h"

class ScriptHost;

// What a running instance shares with the Lua functions that run in it: the server
// (as ScriptHost), the remote's id (what a module needs of the remote record comes
// through ScriptHost), the module states, the instance id, the id of the connection
// that created it, the script's path (its parent is the remote's folder) and the
// current request. Held by Poco::SharedPtr: the instance keeps one, a module function
// a copy for the length of its call; releasing the last one tears the module states
// down. Used on the event-loop thread (or the loader's thread for a pre-run).
class InstanceContext
{
public:
    InstanceContext(ScriptHost& host, const std::string& remoteId, const Poco::UUID& instanceId,
                    const AgentRequest& request, const Poco::Path& scriptPath);
    InstanceContext(const InstanceContext&) = delete;
    InstanceContext& operator=(const InstanceContext&) = delete;

    ScriptHost& host() const { return _host; }
    const std::string& remoteId() const { return _remoteId; }
    Libs& libs() { return _libs; }
    const Poco::UUID& instanceId() const { return _instanceId; }
    // The connection of the request that created the instance (null for the server's own).
    const Poco::UUID& connectionId() const { return _connectionId; }
    const Poco::Path& scriptPath() const { return _scriptPath; }
    // The remote's folder: the script's parent, as a folder path ending with "/".
    Poco::Path folder() const { return _scriptPath.parent(); }

    // The request of the last create, focus, blur, destroy or action event.
    const AgentRequest& request() const { return _request; }
    void setRequest(const AgentRequest& request) { _request = request; }

private:
    ScriptHost& _host;
    std::string _remoteId;
    Libs _libs;
    Poco::UUID _instanceId;
    Poco::UUID _connectionId;
    Poco::Path _scriptPath;
    AgentRequest _request;
};

using InstanceContextPtr = Poco::SharedPtr<InstanceContext>;

// Where the registry keeps the context address that setupGlobals was given.
constexpr const char* kContextRegistryKey = "zr.context";

// Records `address` (the owner's InstanceContextPtr) as the one getContext accepts.
// Called by setupGlobals.
void registerContextAddress(lua_State* state, void* address);

// A copy of the context of the instance that runs `state`, read from the global
// "context" (the address of the instance's InstanceContextPtr); the stack is left as
// found. Throws Poco::Exception("context not available at current execution state")
// when the global holds no userdata, or one other than the address the environment was
// set up with. The copy may be empty: the caller checks.
InstanceContextPtr getContext(lua_State* state);

// getContext, then Poco::NullPointerException when the copy is empty: the first
// step of a module function that needs its instance.
InstanceContextPtr requireContext(lua_State* state);
