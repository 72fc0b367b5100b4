#pragma once

#include <deque>
#include <string>

#include <Poco/Mutex.h>
#include <Poco/UUID.h>

#include "Interface/TCPInterfaceBase.h"
#include "Server/IAgentClient.h"

class Server;
namespace Poco { class Logger; }

// Server end of the agent link: while an agent process is connected, Server::getClient
// yields this object and every agent request travels to that process as one plain
// packet; the packets the agent process sends to client connections come back here and
// go to the Manager. The link has no authentication, so this system opens no endpoint
// for it: start only reports NotSupported, no agent process can connect, and
// Server::getClient always yields the in-process Agent. Whatever opens an endpoint
// (listen, tests only) must keep it reachable by the agent process alone.
//
// Threads: the eight requests on their callers' threads (router, console, scanner,
// event loop, the Manager's removals); accepts, packets and ended connections on the
// base's reactor thread. Lock order: the Manager's lock, then _agentsMutex (a leaf,
// never held while sending or calling out), then the base's own locks.
class AgentServer : public TCPInterfaceBase, public IAgentClient
{
public:
    explicit AgentServer(Server& server);
    // Stops while the hooks are still this class's.
    ~AgentServer() override;

    // Takes the state NotSupported with an empty error text and returns false; opens
    // no socket.
    bool start() override;

    // IAgentClient: each builds one packet and writes it to the agent accepted last;
    // with no agent connected, "no clients" is logged and the request is lost. They
    // return without waiting for an answer.
    void loadRemote(const AgentRequest& request) override;
    void unloadRemote(const AgentRequest& request) override;
    void runAction(const AgentRequest& request, const Action& action) override;
    void stateRemote(const AgentRequest& request) override;
    void sendUpdate(const AgentRequest& request, const Layout& layout) override;
    void stopSession(const AgentRequest& request) override;
    void stopRemote(const std::string& remoteId) override;
    void stopAll() override;

protected:
    // Gives the new agent connection a fresh id and puts it at the back of the list.
    void clientAccepted(Poco::Net::StreamSocket& socket, const Poco::UUID& id) override;
    // Removes the ended connection's own id from the list.
    void clientStopped(const Poco::UUID& id) override;
    // Forwards the agent's packet, unchanged, to the client connection its Session
    // names. A Session that is not a UUID text throws Poco::SyntaxException, which
    // ends the agent connection.
    void packetReceived(const Poco::UUID& id, PacketHolder& holder) override;
    // The agent process may send layouts of any size the framing allows.
    bool admitsLargeFrames(const Poco::UUID& id) override;

private:
    // Sends one packet to the agent at the back of the list.
    void sendToAgent(PacketHolder& holder);
    // A request packet: ID, Password and Session (empty texts too) and the Action code.
    static PacketHolder requestPacket(const AgentRequest& request, char code);

    Server& _server;
    Poco::Logger& _logger;
    mutable Poco::FastMutex _agentsMutex;
    // One id per agent connection, in order of acceptance; the back one receives the
    // requests. Guarded by _agentsMutex.
    std::deque<Poco::UUID> _agents;
};
