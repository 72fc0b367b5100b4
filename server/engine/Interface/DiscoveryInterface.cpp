#include "Interface/DiscoveryInterface.h"

#include <cstdio>
#include <cstring>

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/NumberFormatter.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"

namespace {

// Each marker is one 10-byte pattern three times over.
const unsigned char kRequestPattern[10] = {0x36, 0x4e, 0x20, 0x54, 0x7c, 0x2d, 0x41, 0x72, 0x2d, 0x41};
const unsigned char kReplyPattern[10] = {0x29, 0x2d, 0x62, 0x40, 0x20, 0x68, 0x29, 0x14, 0x29, 0x69};

void appendText(ByteVector& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\0');
}

} // namespace

bool isDiscoveryRequest(const char* data, std::size_t length)
{
    if (length != kDiscoveryMarkerSize)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(data[i]) != kRequestPattern[i % 10])
            return false;
    }
    return true;
}

ByteVector buildDiscoveryReply(const DiscoveryInfo& info)
{
    ByteVector out;
    out.reserve(kDiscoveryMaxReply);
    for (std::size_t i = 0; i < kDiscoveryMarkerSize; ++i)
        out.push_back(static_cast<char>(kReplyPattern[i % 10]));
    appendText(out, info.hostName);
    appendText(out, Poco::NumberFormatter::format(info.tcpPort));
    out.push_back(info.securityMode == 1 || info.securityMode == 2 ? 1 : 0);
    appendText(out, info.macAddress);
    appendText(out, Poco::NumberFormatter::format(info.udpPort));
    out.push_back(info.securityMode == 2 ? 1 : 0);
    appendText(out, info.wanAddress);
    if (out.size() > kDiscoveryMaxReply)
        out.resize(kDiscoveryMaxReply);
    return out;
}

std::string primaryMacAddress()
{
    for (const Poco::Net::NetworkInterface& adapter : Poco::Net::NetworkInterface::list(false, false)) {
        const Poco::Net::NetworkInterface::MACAddress& mac = adapter.macAddress();
        bool nonZero = false;
        for (unsigned char byte : mac)
            nonZero = nonZero || byte != 0;
        if (!nonZero)
            continue;
        std::string text;
        char hex[3];
        for (std::size_t i = 0; i < mac.size(); ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned>(mac[i]));
            if (i > 0)
                text += '-';
            text += hex;
        }
        return text;
    }
    return std::string();
}

DiscoveryInterface::DiscoveryInterface(InterfaceHost& host)
    : DatagramInterface(host, "discovery", Setting::AdEnable, Setting::AdPort, "Discovery", kDiscoveryMaxReply, true)
{
}

DiscoveryInterface::~DiscoveryInterface()
{
    stop();
}

DiscoveryInfo DiscoveryInterface::currentInfo() const
{
    const EngineConfig2& config = Engine::instance->config();
    DiscoveryInfo info;
    info.hostName = Poco::Environment::nodeName();
    // A port setting that is not valid leaves its interface stopped (its start logged
    // why): it is advertised as 0, no port, rather than failing every reply.
    const auto advertised = [&config](Setting key) {
        try
        {
            return config.port(key);
        }
        catch (const Poco::InvalidArgumentException&)
        {
            return 0;
        }
    };
    // Where the interfaces listen: a port changed since applies at their next start.
    if (!host().listeningPorts(info.tcpPort, info.udpPort))
    {
        info.tcpPort = advertised(Setting::TcpPort);
        info.udpPort = advertised(Setting::UdpPort);
    }
    info.securityMode = config.securityMode();
    info.macAddress = config.text(Setting::AdMac);
    info.wanAddress = host().wanAddress();
    return info;
}

void DiscoveryInterface::handleRequest(const char* data, std::size_t length,
                                       const Poco::Net::SocketAddress& sender)
{
    if (!isDiscoveryRequest(data, length))
        return;
    PeerLog::shared().write(logger(), Poco::Message::PRIO_INFORMATION, "discovery request from " + sender.toString());
    const ByteVector reply = buildDiscoveryReply(currentInfo());
    if (std::shared_ptr<Poco::Net::DatagramSocket> replySocket = socket())
        replySocket->sendTo(reply.data(), static_cast<int>(reply.size()), sender);
}

// An empty datagram is ignored like any other that is not the request: stopping
// here would let any host on the LAN silence discovery. For the same reason a
// reply that cannot be sent (a forged sender address) only costs that one reply.
void DiscoveryInterface::handleDatagram(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender)
{
    try {
        handleRequest(data, length, sender);
    } catch (Poco::Exception& e) {
        PeerLog::shared().write(logger(), Poco::Message::PRIO_ERROR, "discovery read exception: " + e.displayText());
    } catch (std::exception& e) {
        PeerLog::shared().write(logger(), Poco::Message::PRIO_ERROR, "discovery read exception: " + std::string(e.what()));
    }
}
