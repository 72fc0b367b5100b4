#pragma once

#include <cstddef>
#include <string>

#include <Poco/Mutex.h>

#include "Interface/Interface.h"
#include "Server/IAgentClient.h"

class Server;

// Server end of the agent link: while an agent process is connected, agent requests
// go to it instead of the in-process Agent. This build does not listen: start only
// reports NotSupported, no agent process can connect, and Server::getClient always
// yields the in-process Agent.
class AgentServer : public IAgentClient
{
public:
    explicit AgentServer(Server& server);
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Takes the state NotSupported with an empty error text; opens no socket.
    void start();
    // Ends the listener when started; nothing otherwise.
    void stop();
    InterfaceState getState() const;
    std::string getError() const;
    // Number of connected agent processes; always 0 without a listener.
    std::size_t numClients() const { return 0; }

    // IAgentClient: with no agent process connected there is nobody to forward to.
    void loadRemote(const AgentRequest& request) override;
    void unloadRemote(const AgentRequest& request) override;
    void runAction(const AgentRequest& request, const Action& action) override;
    void stateRemote(const AgentRequest& request) override;
    void sendUpdate(const AgentRequest& request, const Layout& layout) override;
    void stopSession(const AgentRequest& request) override;
    void stopRemote(const std::string& remoteId) override;
    void stopAll() override;

private:
    mutable Poco::FastMutex _mutex;
    InterfaceState _state = InterfaceState::NotSupported;  // guarded by _mutex
    std::string _error;                                    // guarded by _mutex
};
