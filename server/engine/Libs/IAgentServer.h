#pragma once

#include <Poco/UUID.h>

#include "Model/Records.h"

// How the agent side reaches client connections. Implemented by the Manager and by
// the AgentClient (agent end of the agent link); the Server hands out the one in use
// through Server::getServer. Called from the agent's event loop, the router thread
// and the agent link's thread.
class IAgentServer
{
public:
    virtual ~IAgentServer() = default;

    // Hands a packet of a remote to the client of the connection; an unknown id is dropped.
    virtual void sendFromConnection(const Poco::UUID& connectionId, const Packet& packet) = 0;
};
