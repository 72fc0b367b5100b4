#include "Server/AgentClient.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Thread.h>

#include "Server/Manager.h"
#include "Server/Server.h"

namespace {

// The request every packet of the server end carries: the connection id only with
// a Session, the remote id only with Session and ID, the user name only with all three.
AgentRequest decodeRequest(const Packet& packet)
{
    AgentRequest request;
    if (!packet.hasSession())
        return request;
    // Throws Poco::SyntaxException for a text that is no UUID.
    request.connectionId = Poco::UUID(packet.getSession());
    if (!packet.hasID())
        return request;
    request.remoteId = packet.getID();
    if (packet.hasPassword())
        request.userName = packet.getPassword();
    return request;
}

} // namespace

AgentClient::AgentClient(Server& server)
    : _logger(Poco::Logger::get("AgentClient")),
      _server(server)
{
}

AgentClient::~AgentClient()
{
    try {
        stop();
    } catch (Poco::Exception& e) {
        _logger.error(e.displayText());
    }
    // The reactor has ended and detached the client: nothing runs on them any more.
    _client.reset();
    _thread.reset();
    _reactor.reset();
    _socket.reset();
}

void AgentClient::start()
{
}

void AgentClient::stop()
{
    if (!_running.exchange(false))
        return;
    Poco::SharedPtr<Poco::Net::SocketReactor> reactor;
    Poco::SharedPtr<Poco::Thread> thread;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        reactor = _reactor;
        thread = _thread;
    }
    if (reactor.isNull() || thread.isNull())
        throw Poco::NullPointerException("agent link without reactor or thread");
    // Without _mutex: the reactor's last handlers (the link's end) take it. On its
    // way out the reactor sends every handler its shutdown notice, so the client
    // closes the socket and detaches.
    reactor->stop();
    thread->join();
}

void AgentClient::attachLink(const Poco::Net::StreamSocket& socket)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!_client.isNull())
        throw Poco::IllegalStateException("agent link already attached");
    _socket = new Poco::Net::StreamSocket(socket);
    _reactor = new Poco::Net::SocketReactor;
    _thread = new Poco::Thread("AgentClient");
    // Packets on the link are plain: the key source is never asked.
    _client = new TCPClient(*_socket, *_reactor, _server.manager(), Poco::UUID::null());
    _client->stopped += Poco::delegate(this, &AgentClient::onStopped);
    _client->setReceiver(this);
    _client->attach();
    _running = true;
    _thread->start(*_reactor);
}

void AgentClient::sendFromConnection(const Poco::UUID& connectionId, const Packet& packet)
{
    PacketHolder holder;
    holder.packet = packet;
    holder.packet.setSession(connectionId.toString());
    // One frame at a time from the event loop and the reactor thread alike.
    Poco::FastMutex::ScopedLock sendLock(_sendMutex);
    Poco::SharedPtr<TCPClient> client;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        client = _client;
    }
    if (client.isNull())
        throw Poco::NullPointerException("no agent link");
    client->send(holder);
}

void AgentClient::onPacket(TCPClient&, PacketHolder& holder)
{
    const Packet& packet = holder.packet;
    const AgentRequest request = decodeRequest(packet);
    const int code = packet.hasAction() ? packet.getAction() : 0;
    IAgentClient& agent = _server.getClient();
    switch (code) {
    case 3:
        agent.loadRemote(request);
        break;
    case 4:
        agent.unloadRemote(request);
        break;
    case 5:
        agent.stateRemote(request);
        break;
    case 7:
        agent.runAction(request, packet.hasRun() ? packet.getRun() : Action());
        break;
    case 11:
        agent.sendUpdate(request, packet.hasLayout() ? packet.getLayout() : Layout());
        break;
    case 12:
        // One code, three requests, told apart by the fields present.
        if (packet.hasSession())
            agent.stopSession(AgentRequest(request.connectionId, std::string()));
        else if (packet.hasID())
            agent.stopRemote(packet.getID());
        else
            agent.stopAll();
        break;
    default:
        // A protocol violation: the client's read handler ends the link.
        throw Poco::LogicException("agent link: unknown action " + Poco::NumberFormatter::format(code));
    }
}

bool AgentClient::admitsLargeFrame(TCPClient&)
{
    return true;
}

void AgentClient::onStopped(TCPClientStoppedEventArgs&)
{
    Poco::SharedPtr<TCPClient> client;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        client = _client;
    }
    if (client.isNull())
        return;
    client->stopped -= Poco::delegate(this, &AgentClient::onStopped);
    client->setReceiver(nullptr);
}
