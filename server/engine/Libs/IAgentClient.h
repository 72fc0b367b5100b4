#pragma once

#include <string>

#include "Model/Records.h"
#include "Libs/AgentRequest.h"

// How the server side asks for remote execution. Implemented by the in-process
// Agent and by the AgentServer (the server end of the agent link); the Server hands
// out the one in use through Server::getClient. Every operation but stopAll returns as
// soon as the work is queued; a script never runs on the calling thread. Failures the agent
// does not handle itself reach the caller as exceptions.
class IAgentClient
{
public:
    virtual ~IAgentClient() = default;

    // Makes sure the connection has an instance of the remote.
    virtual void loadRemote(const AgentRequest& request) = 0;
    // Blurs the connection's instance of the remote; the instance stays.
    virtual void unloadRemote(const AgentRequest& request) = 0;
    // Runs the action on the connection's instance of its target, or answers an "@" action.
    virtual void runAction(const AgentRequest& request, const Action& action) = 0;
    // Focuses the connection's instance of the remote.
    virtual void stateRemote(const AgentRequest& request) = 0;
    // Sends a layout update of the remote to its client or clients.
    virtual void sendUpdate(const AgentRequest& request, const Layout& layout) = 0;
    // Stops every instance of the request's connection, which gets no new instance
    // afterwards; only the connection id is read. Queues the stops and returns: network
    // threads call it.
    virtual void stopSession(const AgentRequest& request) = 0;
    // Stops every instance of the remote; queues the stops and returns.
    virtual void stopRemote(const std::string& remoteId) = 0;
    // Stops every instance and waits for them, for a bounded time (a script that does not
    // return is given up on); the agent goes on serving requests afterwards.
    virtual void stopAll() = 0;
};
