#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketNotification.h>
#include <Poco/Timestamp.h>

#include "Interface/Interface.h"
#include "Util/ByteVector.h"

namespace Poco {
class Logger;
class Thread;
namespace Net {
class DatagramSocket;
class SocketReactor;
}
}

// Receives client-protocol packets over UDP for connections that another
// interface carries. Each datagram holds whole frames; each packet names its
// connection (the Session text, else the id of a mode-2 payload), goes to that
// connection through the host, and its reply leaves by the carrying interface.
// It sends nothing on its own socket and creates no connection.
//
// A datagram is handled on its own: a bad one (empty, corrupt framing, a frame
// cut short, an undecodable packet, no or a malformed connection id, a sender
// that is not the connection's peer) is dropped with a throttled log line and
// the interface goes on. Only a failing socket stops it (StoppedWorking).
//
// Threads: the reactor thread reads and handles datagrams; start and stop come
// from the thread that starts or stops the server, and stop also from the
// reactor thread when the socket fails. The own mutex guards the socket, the
// reactor and the thread and is never held while the reactor thread is waited
// for or an observer is removed.
class UDPInterface : public Interface
{
public:
    // Largest datagram read; the rest of a longer one is lost, so it is dropped.
    static constexpr std::size_t kMaxDatagram = 65536;

    explicit UDPInterface(InterfaceHost& host);
    ~UDPInterface() override;

    // Reads interfaces.udp.enable and interfaces.udp.port anew.
    bool start() override;
    void stop() override;
    // Nothing: the interface carries no connection.
    void close(const Poco::UUID& id) override;
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // Handles one datagram from `sender`. Reactor thread (or a test) only.
    void processData(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender);

    // The port the socket is bound to; 0 while not started.
    int boundPort() const;

    // Datagrams and packets dropped since construction (tests).
    std::size_t droppedCount() const { return _droppedTotal.load(); }

private:
    void onReadable(Poco::Net::ReadableNotification* notification);
    void onShutdown(Poco::Net::ShutdownNotification* notification);
    void handlePayload(const ByteVector& payload, const Poco::Net::SocketAddress& sender);
    void dropped(const std::string& reason, const Poco::Net::SocketAddress& sender);
    // Ends the reactor; joins its thread unless called on it.
    void halt();
    // Joins and releases what a stop on the reactor thread left behind.
    void releaseFinished();

    mutable Poco::Mutex _mutex;
    Poco::Logger& _logger;
    // guarded by _mutex
    std::shared_ptr<Poco::Net::DatagramSocket> _socket;
    std::shared_ptr<Poco::Net::SocketReactor> _reactor;
    std::shared_ptr<Poco::Thread> _thread;
    int _port = 0;

    // reactor thread only
    ByteVector _datagram;
    Poco::Timestamp _dropWindow;
    std::size_t _dropLogsInWindow = 0;
    std::size_t _dropsSuppressed = 0;
    std::atomic<std::size_t> _droppedTotal{0};
};
