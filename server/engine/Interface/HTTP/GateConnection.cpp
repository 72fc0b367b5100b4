#include "Interface/HTTP/GateConnection.h"

GateConnection::GateConnection(poco_socket_t fd, std::string peerAddress)
    : socket(new ReadAheadSocketImpl(fd)), peer(std::move(peerAddress)), accepted(std::chrono::steady_clock::now()),
      _impl(static_cast<ReadAheadSocketImpl*>(socket.impl()))
{
}
