#pragma once

#include <memory>
#include <string>

#include <Poco/Path.h>
#include <Poco/SharedPtr.h>

// What the Lua layer (module states, the script environment, instance contexts)
// needs of the server. The Libs library sits below Remotes, Interface and Server in
// the link graph, so it never names the Server's parts: the Server implements this
// interface and hands itself down as the owner of every library state. Each module
// adds the operations it needs here, with the thread rules in its comment.
class CallbackSink;
class IAgentClient;
class InputBuilder;
class ScriptLayoutParser;
struct ExtensionRequest;
struct ExtensionCallbackArgs;
struct lua_State;

namespace Poco {
class FastMutex;
template <class TArgs, class TMutex> class BasicEvent;
}

// The event through which extension results reach the module states.
using ExtensionReplyEvent = Poco::BasicEvent<ExtensionCallbackArgs, Poco::FastMutex>;

class ScriptHost
{
public:
    virtual ~ScriptHost() = default;

    // The server's own in-process agent, through which callbacks fire (never the
    // agent-link client). Valid while the server lives.
    virtual CallbackSink& callbackSink() = 0;

    // Extension module; any thread. A fresh unguessable tag for a request that
    // expects a result.
    virtual std::string makeExtensionTag() = 0;
    // Queues a copy of the request for its extension process; dropped without a word
    // while the server is stopped.
    virtual void queueExtensionRequest(const ExtensionRequest& request) = 0;
    // Fired on the posting thread for every accepted result; valid while the server
    // lives. Subscribers add and remove their own delegates.
    virtual ExtensionReplyEvent& extensionReplies() = 0;
    // Input modules: the input back end of the server's current start, copied under
    // the server's lock (load-time scripts run on loader and scanner threads while a
    // restart replaces it). Throws Poco::NullPointerException while the server is
    // stopped; empty when the start found no back end. Any thread.
    virtual Poco::SharedPtr<InputBuilder> inputBuilder() = 0;

    // Device and server modules: the agent interface in use (the agent link's server
    // end while an agent process is connected, else the in-process agent). Any thread.
    virtual IAgentClient& getClient() = 0;

    // Server module: the remote's setting `key` (`defaultValue` when unset), after
    // reloading the store from the remote's settings file when that file exists; the
    // default for a remote not registered. Throws the load's exception. Any thread:
    // the store serialises its readers and writers.
    virtual std::string remoteSetting(const std::string& remoteId, const std::string& key,
                                      const std::string& defaultValue) = 0;
    // Server module: sets the remote's setting and saves the whole store to its file.
    // Throws Poco::NotFoundException for a remote not registered and the save's
    // exception (the value then stays in memory). Any thread.
    virtual void setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value) = 0;

    // Server module: a layout parser for one update of a remote whose folder is
    // `folder`, reading tables of `state`. Called on the thread that runs `state`.
    virtual std::unique_ptr<ScriptLayoutParser> newLayoutParser(const Poco::Path& folder, lua_State* state) = 0;
};
