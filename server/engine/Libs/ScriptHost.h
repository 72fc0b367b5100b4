#pragma once

// What the Lua layer (module states, the script environment, instance contexts)
// needs of the server. The Libs library sits below Remotes, Interface and Server in
// the link graph, so it never names the Server's parts: the Server implements this
// interface and hands itself down as the owner of every library state. Each module
// adds the operations it needs here, with the thread rules in its comment.
class CallbackSink;

class ScriptHost
{
public:
    virtual ~ScriptHost() = default;

    // The server's own in-process agent, through which callbacks fire (never the
    // agent-link client). Valid while the server lives.
    virtual CallbackSink& callbackSink() = 0;
};
