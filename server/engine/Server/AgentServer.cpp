#include "Server/AgentServer.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "Server/Manager.h"
#include "Server/Server.h"

namespace {

constexpr char kLoad = 3;
constexpr char kUnload = 4;
constexpr char kState = 5;
constexpr char kAction = 7;
constexpr char kUpdate = 11;
constexpr char kStop = 12;

} // namespace

AgentServer::AgentServer(Server& server)
    : TCPInterfaceBase(server.manager()),
      _server(server),
      _logger(Poco::Logger::get("AgentServer"))
{
}

AgentServer::~AgentServer()
{
    // The base's destructor would stop too, but by then a packet still being handled
    // on the reactor thread would reach a half-destroyed object.
    stop();
}

bool AgentServer::start()
{
    setState(InterfaceState::NotSupported, "");
    return false;
}

void AgentServer::loadRemote(const AgentRequest& request)
{
    PacketHolder holder = requestPacket(request, kLoad);
    sendToAgent(holder);
}

void AgentServer::unloadRemote(const AgentRequest& request)
{
    PacketHolder holder = requestPacket(request, kUnload);
    sendToAgent(holder);
}

void AgentServer::runAction(const AgentRequest& request, const Action& action)
{
    PacketHolder holder = requestPacket(request, kAction);
    holder.packet.setRun(action);
    sendToAgent(holder);
}

void AgentServer::stateRemote(const AgentRequest& request)
{
    PacketHolder holder = requestPacket(request, kState);
    sendToAgent(holder);
}

void AgentServer::sendUpdate(const AgentRequest& request, const Layout& layout)
{
    PacketHolder holder = requestPacket(request, kUpdate);
    holder.packet.setLayout(layout);
    sendToAgent(holder);
}

void AgentServer::stopSession(const AgentRequest& request)
{
    PacketHolder holder = requestPacket(request, kStop);
    sendToAgent(holder);
}

void AgentServer::stopRemote(const std::string& remoteId)
{
    PacketHolder holder;
    holder.packet.setID(remoteId).setAction(kStop);
    sendToAgent(holder);
}

void AgentServer::stopAll()
{
    PacketHolder holder;
    holder.packet.setAction(kStop);
    sendToAgent(holder);
}

void AgentServer::clientAccepted(Poco::Net::StreamSocket&, const Poco::UUID& id)
{
    {
        Poco::FastMutex::ScopedLock lock(_agentsMutex);
        _agents.push_back(id);
    }
    _logger.information("accepted");
}

void AgentServer::clientStopped(const Poco::UUID& id)
{
    // The id that ended, wherever it stands: removing the back entry instead would,
    // with agents ending out of order, leave requests going to an ended connection.
    // Erased before the end is logged, and before the base drops the client from its
    // list: from then on a request finds no ended agent to go to.
    {
        Poco::FastMutex::ScopedLock lock(_agentsMutex);
        auto it = std::find(_agents.begin(), _agents.end(), id);
        if (it != _agents.end())
            _agents.erase(it);
    }
    _logger.information("stopped");
}

void AgentServer::packetReceived(const Poco::UUID&, PacketHolder& holder)
{
    const Packet packet = holder.packet;
    if (!packet.hasSession())
        throw Poco::SyntaxException("agent packet without Session");
    const Poco::UUID connectionId(packet.getSession());
    _server.getServer().sendFromConnection(connectionId, packet);
}

bool AgentServer::admitsLargeFrames(const Poco::UUID&)
{
    return true;
}

void AgentServer::sendToAgent(PacketHolder& holder)
{
    Poco::UUID target;
    bool found = false;
    {
        Poco::FastMutex::ScopedLock lock(_agentsMutex);
        if (!_agents.empty()) {
            target = _agents.back();
            found = true;
        }
    }
    if (!found) {
        _logger.information("no clients");
        return;
    }
    // An id whose connection has just ended is ignored by the base.
    send(target, holder);
}

PacketHolder AgentServer::requestPacket(const AgentRequest& request, char code)
{
    PacketHolder holder;
    holder.packet.setID(request.remoteId).setPassword(request.userName).setSession(request.connectionId.toString());
    holder.packet.setAction(code);
    return holder;
}
