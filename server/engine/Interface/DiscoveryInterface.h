#pragma once

#include <cstddef>
#include <string>

#include <Poco/Net/SocketAddress.h>

#include "Interface/DatagramInterface.h"
#include "Util/ByteVector.h"

// What one discovery reply announces.
struct DiscoveryInfo
{
    std::string hostName;
    int tcpPort = 0;
    int udpPort = 0;
    int securityMode = 0;  // 0 none, 1 anonymous, 2 users
    std::string macAddress;
    std::string wanAddress;
};

// Size of the request and reply markers, and the largest reply sent.
constexpr std::size_t kDiscoveryMarkerSize = 30;
constexpr std::size_t kDiscoveryMaxReply = 1024;

// Whether the bytes are exactly the 30-byte discovery request marker.
bool isDiscoveryRequest(const char* data, std::size_t length);

// The reply datagram: the reply marker, then host name, TCP port, security
// byte, hardware address, UDP port, user-names byte and public address, each
// text ended by one 0 byte; cut after kDiscoveryMaxReply bytes.
ByteVector buildDiscoveryReply(const DiscoveryInfo& info);

// The hardware address of the first network adapter (in the system's order,
// including adapters that are down or have no address) whose address is not
// all zero bytes, as lower-case hex pairs joined by "-"; empty when none.
std::string primaryMacAddress();

// Answers the LAN discovery request on its own UDP port so that a phone can
// find the server. Creates and carries no connection.
//
// Threads: as DatagramInterface; the reactor thread reads and answers. The
// settings of the reply are read anew for every request, so a changed port shows
// in the next reply.
class DiscoveryInterface : public DatagramInterface
{
public:
    explicit DiscoveryInterface(InterfaceHost& host);
    // Stops while the handler is still this class's.
    ~DiscoveryInterface() override;

    // Answers one datagram if it is the request marker; anything else is
    // ignored without a log line. Reactor thread (or a test) only. Throws when
    // the reply cannot be sent.
    void handleRequest(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender);

    // The reply to a request as of now (the settings and addresses read anew).
    DiscoveryInfo currentInfo() const;

protected:
    void handleDatagram(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender) override;
};
