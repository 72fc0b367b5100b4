#pragma once

// What the Lua layer (module states, the script environment, instance contexts)
// needs of the server. The Libs library sits below Remotes, Interface and Server in
// the link graph, so it never names the Server's parts: the Server implements this
// interface and hands itself down as the owner of every library state. Each module
// adds the operations it needs here, with the thread rules in its comment.
#include <string>

class CallbackSink;
struct ExtensionRequest;
struct ExtensionCallbackArgs;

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
};
