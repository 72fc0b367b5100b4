#include "Interface/TCPInterface.h"

#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"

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
    try {
        const EngineConfig2& config = Engine::instance->config();
        if (!config.getBool("interfaces.tcp.enable")) {
            setState(InterfaceState::Disabled, "");
            return false;
        }
        port = config.getInt("interfaces.tcp.port");
    } catch (std::exception& e) {
        // A setting of the wrong type.
        _logger.error("tcp exception: " + std::string(e.what()));
        setState(InterfaceState::UnableToStart, e.what());
        return false;
    }
    return listen(port);
}

Poco::UUID TCPInterface::clientAccepted(Poco::Net::StreamSocket& socket)
{
    _logger.trace("tcp interface accepted");
    return host().addConnection(this, socket.peerAddress().toString(), AuthMode::Required);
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
