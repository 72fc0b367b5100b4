#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketNotification.h>

#include "Interface/Interface.h"
#include "Util/ByteVector.h"

class ReactorThread;

namespace Poco {
class Logger;
namespace Net { class DatagramSocket; }
}

// Base of the interfaces that serve one UDP socket on a reactor thread of their
// own and carry no connection (the UDP interface, the discovery responder): the
// settings "<prefix>.enable" and "<prefix>.port", the socket's life, and the read of
// each datagram, which the subclass then handles.
//
// Threads: the reactor thread reads and calls handleDatagram; start and stop come
// from the thread that starts or stops the server, stop also from the reactor
// thread when the socket fails. The mutex guards the socket and the loop and is
// never held while the loop is stopped or waited for.
class DatagramInterface : public Interface
{
public:
    // Stops if still running.
    ~DatagramInterface() override;

    // Reads "<prefix>.enable" and "<prefix>.port" anew: Disabled when switched
    // off, else binds the IPv4 wildcard address on the port (no address reuse).
    bool start() override;
    void stop() override;
    // Nothing: these interfaces carry no connection.
    void close(const Poco::UUID& id) override;
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // The port the socket is bound to; 0 while not started.
    int boundPort() const;
    int listeningPort() const override { return boundPort(); }

protected:
    // `kind` names the interface in its log lines ("udp", "discovery"); reads
    // keep at most `maxDatagram` bytes of a datagram.
    DatagramInterface(InterfaceHost& host, const std::string& kind, Setting enable, Setting port,
                      const std::string& loggerName, std::size_t maxDatagram, bool broadcast);

    // One datagram of `length` bytes (0 for an empty one). Reactor thread only;
    // must not throw.
    virtual void handleDatagram(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender) = 0;

    // The socket while started (to send replies on), else null.
    std::shared_ptr<Poco::Net::DatagramSocket> socket() const;

    Poco::Logger& logger() const { return _logger; }

private:
    void onReadable(Poco::Net::ReadableNotification* notification);
    void onShutdown(Poco::Net::ShutdownNotification* notification);
    // Ends the loop; joins its thread unless called on it.
    void halt();
    // Joins and releases a loop that a stop on its own thread left behind.
    void releaseFinished();
    // Drops the socket and `loop` once it has ended, unless a new start replaced them.
    void forget(const std::shared_ptr<ReactorThread>& loop);

    const std::string _kind;
    const Setting _enableSetting;
    const Setting _portSetting;
    const std::size_t _maxDatagram;
    const bool _broadcast;
    Poco::Logger& _logger;

    mutable Poco::Mutex _mutex;
    // guarded by _mutex
    std::shared_ptr<Poco::Net::DatagramSocket> _socket;
    std::shared_ptr<ReactorThread> _loop;
    int _port = 0;

    ByteVector _datagram;  // reactor thread only
};
