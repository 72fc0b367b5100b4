#pragma once

#include <atomic>

#include "Server/IAgentServer.h"

class Server;

// Agent-process end of the agent link: while it runs, the agent side reaches client
// connections through it instead of the Manager. This build opens no link: start
// leaves it stopped, so the Manager always serves the agent side.
class AgentClient : public IAgentServer
{
public:
    explicit AgentClient(Server& server);
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    // Opens no link; the running flag stays clear.
    void start();
    // Ends a running link; nothing while stopped.
    void stop();
    bool isRunning() const { return _running; }

    // Would forward the packet over the link; without a link it is dropped.
    void sendFromConnection(const Poco::UUID& connectionId, const Packet& packet) override;

private:
    std::atomic<bool> _running{false};
};
