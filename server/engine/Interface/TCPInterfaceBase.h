#pragma once

#include <map>
#include <memory>

#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include "Interface/Interface.h"
#include "Interface/TCPClient.h"

namespace Poco {
class Logger;
class Thread;
namespace Net {
class ServerSocket;
class SocketReactor;
}
}

// A TCP listener on one socket reactor thread: accepts connections, gives each a
// TCPClient, keeps the clients by connection id and serves the listening socket
// and every client on that thread. What an accepted client, a packet and a lost
// client mean is left to three hooks.
//
// Threads: the reactor thread (accept, reads, the hooks), any thread for send,
// close and peer queries, the thread that starts or stops the server for listen
// and stop. The client lock guards the map and the listener members; it is never
// held while calling a hook, the codec or the host, so it always comes after the
// connection manager's lock.
class TCPInterfaceBase : public Interface
{
public:
    explicit TCPInterfaceBase(InterfaceHost& host);
    // Stops the interface if it still runs.
    ~TCPInterfaceBase() override;

    // Ends the reactor; every client still connected is closed and reported
    // through clientStopped before stop returns. Nothing when not started.
    void stop() override;

    // Shuts the client's link down; the reactor then reports it lost. Unknown
    // ids do nothing.
    void close(const Poco::UUID& id) override;

    // Encodes, frames and queues one packet for the client; never blocks on a
    // slow peer. Unknown ids do nothing. Throws the codec's exception.
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // True when the client `id` is connected from `address`.
    bool isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address) const override;

    // The port the listener is bound to; 0 while not listening.
    int boundPort() const;

    // Number of clients in the map (tests, bench).
    std::size_t numClients() const;

protected:
    // Binds the IPv4 wildcard address on `port` (address reuse on, port reuse
    // off: a second server must not share the port) with a backlog of 64 and
    // starts the reactor thread. Returns true when started (also when it was
    // already); a failure gives UnableToStart with the error's display text.
    bool listen(int port);

    // Called on the reactor thread for each accepted socket; returns the id of
    // the new client, which must not be in use. An exception drops the socket.
    virtual Poco::UUID clientAccepted(Poco::Net::StreamSocket& socket);

    // Called once per client that went away, holding no lock of this interface.
    virtual void clientStopped(const Poco::UUID& id);

    // Called on the reactor thread for every decoded packet.
    virtual void packetReceived(const Poco::UUID& id, PacketHolder& holder);

    Poco::Logger& baseLogger() const { return _logger; }

private:
    void onAccept(Poco::Net::ReadableNotification* notification);
    void onClientStopped(const void* sender, TCPClientStoppedEventArgs& args);
    void onClientReceived(const void* sender, TCPClientReceivedEventArgs& args);
    Poco::SharedPtr<TCPClient> findClient(const Poco::UUID& id) const;

    mutable Poco::Mutex _clientMutex;
    Poco::Logger& _logger;
    // guarded by _clientMutex
    std::shared_ptr<Poco::Net::ServerSocket> _socket;
    std::shared_ptr<Poco::Net::SocketReactor> _reactor;
    std::shared_ptr<Poco::Thread> _thread;
    std::map<Poco::UUID, Poco::SharedPtr<TCPClient>> _clients;
    int _port = 0;
};
