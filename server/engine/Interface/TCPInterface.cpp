#include "Interface/TCPInterface.h"

#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>

#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"

TCPInterface::TCPInterface(InterfaceHost& host)
    : TCPInterfaceBase(host)
    , _logger(Poco::Logger::get("TCPInterface"))
{
}

TCPInterface::~TCPInterface()
{
    stop();
}

bool TCPInterface::start()
{
    if (isStarted())
        return true;
    int port = 0;
    if (!readPortSettings(Setting::TcpEnable, Setting::TcpPort, "tcp", _logger, port))
        return false;
    return listen(port);
}

void TCPInterface::clientAccepted(Poco::Net::StreamSocket& socket, const Poco::UUID& id)
{
    // Anybody can connect: through the peers' throttle.
    PeerLog::shared().write(_logger, Poco::Message::PRIO_TRACE, "tcp interface accepted");
    host().registerConnection(this, id, socket.peerAddress().toString(), socket.peerAddress().host().toString(),
                             AuthMode::Required);
}

void TCPInterface::clientStopped(const Poco::UUID& id)
{
    host().removeConnection(id);
}

void TCPInterface::packetReceived(const Poco::UUID& id, PacketHolder& holder)
{
    std::unique_ptr<PacketHolder> reply = host().receiveFromConnection(id, holder);
    if (reply)
        send(id, *reply);
}

bool TCPInterface::admitsLargeFrames(const Poco::UUID& id)
{
    return host().isAuthenticated(id);
}

bool TCPInterface::isBacklogged(const Poco::UUID& id)
{
    return host().isBacklogged(id);
}

std::shared_ptr<FrameAccount> TCPInterface::frameAccountFor(const Poco::UUID& id)
{
    return host().frameAccount(id);
}
