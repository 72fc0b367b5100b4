#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include <Poco/Net/SocketAddress.h>

#include "Interface/DatagramInterface.h"
#include "Util/ByteVector.h"

// Receives client-protocol packets over UDP for connections that another
// interface carries. Each datagram holds whole frames; each packet names its
// connection (the Session text, else the id of a mode-2 payload), goes to that
// connection through the host, and its reply leaves by the carrying interface.
// It sends nothing on its own socket and creates no connection.
//
// A datagram is handled on its own: a bad one (empty, corrupt framing, a frame
// cut short, an undecodable packet, no or a malformed connection id, a sender
// that is not the connection's peer) is dropped with a log line through the peers'
// throttle (PeerLog) and the interface goes on. Only a failing socket stops it
// (StoppedWorking). A packet whose device has its bytes of requests waiting is dropped
// too, as the network may drop any datagram, with a line of its own: the phone is
// sound, the server is behind.
//
// Threads: as DatagramInterface; the reactor thread reads and handles datagrams.
class UDPInterface : public DatagramInterface
{
public:
    // Largest datagram read; the rest of a longer one is lost, so it is dropped.
    static constexpr std::size_t kMaxDatagram = 65536;

    explicit UDPInterface(InterfaceHost& host);
    // Stops while the handler is still this class's.
    ~UDPInterface() override;

    // Handles one datagram from `sender`. Reactor thread (or a test) only.
    void processData(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender);

    // Datagrams and packets dropped since construction, for any reason, and of those the
    // packets dropped for a full queue (tests).
    std::size_t droppedCount() const { return _droppedTotal.load(); }
    std::size_t droppedFullCount() const { return _droppedFull.load(); }

protected:
    void handleDatagram(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender) override;

private:
    void handlePayload(const ByteVector& payload, const Poco::Net::SocketAddress& sender);
    void dropped(const std::string& reason, const Poco::Net::SocketAddress& sender);
    void droppedForFullQueue(const Poco::Net::SocketAddress& sender);

    std::atomic<std::size_t> _droppedTotal{0};
    std::atomic<std::size_t> _droppedFull{0};
};
