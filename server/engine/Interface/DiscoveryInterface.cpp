#include "Interface/DiscoveryInterface.h"

#include <cstdio>
#include <cstring>

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Observer.h>
#include <Poco/Thread.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"

namespace {

// A stop waits for the reactor's poll to time out; one socket makes a short
// poll cheap.
const Poco::Timespan kReactorTimeout(50 * 1000);

using ReadableObserver = Poco::Observer<DiscoveryInterface, Poco::Net::ReadableNotification>;
using ShutdownObserver = Poco::Observer<DiscoveryInterface, Poco::Net::ShutdownNotification>;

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
    : Interface(host)
    , _logger(Poco::Logger::get("Discovery"))
{
}

DiscoveryInterface::~DiscoveryInterface()
{
    stop();
    releaseFinished();
}

bool DiscoveryInterface::start()
{
    if (isStarted())
        return true;
    int port = 0;
    try {
        const EngineConfig2& config = Engine::instance->config();
        if (!config.getBool("interfaces.ad.enable")) {
            setState(InterfaceState::Disabled, "");
            return false;
        }
        port = config.getInt("interfaces.ad.port");
    } catch (std::exception& e) {
        _logger.error("discovery exception: " + std::string(e.what()));
        setState(InterfaceState::UnableToStart, e.what());
        return false;
    }
    releaseFinished();

    Poco::Mutex::ScopedLock lock(_mutex);
    try {
        auto socket = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::IPAddress::IPv4);
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)),
                     false, false);
        socket->setBroadcast(true);
        const int bound = socket->address().port();
        auto reactor = std::make_shared<Poco::Net::SocketReactor>(kReactorTimeout);
        reactor->addEventHandler(*socket, ReadableObserver(*this, &DiscoveryInterface::onReadable));
        reactor->addEventHandler(*socket, ShutdownObserver(*this, &DiscoveryInterface::onShutdown));
        auto thread = std::make_shared<Poco::Thread>();
        thread->start(*reactor);
        _socket = socket;
        _reactor = reactor;
        _thread = thread;
        _port = bound;
    } catch (Poco::Exception& e) {
        _logger.error("discovery exception: " + e.displayText());
        setState(InterfaceState::UnableToStart, e.displayText());
        return false;
    }
    setState(InterfaceState::Started, "");
    _logger.information("started discovery interface on port %d", _port);
    return true;
}

void DiscoveryInterface::stop()
{
    if (!isStarted())
        return;
    _logger.information("stopping discovery interface");
    setState(InterfaceState::Stopped, "");
    halt();
}

void DiscoveryInterface::halt()
{
    std::shared_ptr<Poco::Net::DatagramSocket> socket;
    std::shared_ptr<Poco::Net::SocketReactor> reactor;
    std::shared_ptr<Poco::Thread> thread;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        socket = _socket;
        reactor = _reactor;
        thread = _thread;
    }
    if (!reactor)
        return;
    // Outside the mutex: a removal waits for a handler that is running.
    reactor->removeEventHandler(*socket, ReadableObserver(*this, &DiscoveryInterface::onReadable));
    reactor->removeEventHandler(*socket, ShutdownObserver(*this, &DiscoveryInterface::onShutdown));
    reactor->stop();
    if (Poco::Thread::current() == thread.get())
        return;  // the thread ends after this notice; the next start or the destructor joins it
    thread->join();
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_reactor == reactor) {
        _socket.reset();
        _reactor.reset();
        _thread.reset();
        _port = 0;
    }
}

void DiscoveryInterface::releaseFinished()
{
    std::shared_ptr<Poco::Net::SocketReactor> reactor;
    std::shared_ptr<Poco::Thread> thread;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        reactor = _reactor;
        thread = _thread;
    }
    if (!thread || Poco::Thread::current() == thread.get())
        return;
    reactor->stop();
    thread->join();
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_thread == thread) {
        _socket.reset();
        _reactor.reset();
        _thread.reset();
        _port = 0;
    }
}

void DiscoveryInterface::close(const Poco::UUID&)
{
}

void DiscoveryInterface::send(const Poco::UUID&, PacketHolder&)
{
}

int DiscoveryInterface::boundPort() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _port;
}

DiscoveryInfo DiscoveryInterface::currentInfo() const
{
    const EngineConfig2& config = Engine::instance->config();
    DiscoveryInfo info;
    info.hostName = Poco::Environment::nodeName();
    info.tcpPort = config.getInt("interfaces.tcp.port");
    info.udpPort = config.getInt("interfaces.udp.port");
    info.securityMode = config.securityMode();
    info.macAddress = config.getString("interfaces.ad.mac");
    info.wanAddress = host().wanAddress();
    return info;
}

void DiscoveryInterface::handleRequest(const char* data, std::size_t length,
                                       const Poco::Net::SocketAddress& sender)
{
    if (!isDiscoveryRequest(data, length))
        return;
    _logger.information("discovery request from " + sender.toString());
    const ByteVector reply = buildDiscoveryReply(currentInfo());
    std::shared_ptr<Poco::Net::DatagramSocket> socket;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        socket = _socket;
    }
    if (socket)
        socket->sendTo(reply.data(), static_cast<int>(reply.size()), sender);
}

void DiscoveryInterface::onReadable(Poco::Net::ReadableNotification* notification)
{
    Poco::AutoPtr<Poco::Net::ReadableNotification> hold(notification);
    char data[kDiscoveryMaxReply] = {};
    Poco::Net::SocketAddress sender;
    int n = 0;
    try {
        Poco::Net::DatagramSocket socket(notification->socket());
        n = socket.receiveFrom(data, sizeof(data), sender);
    } catch (Poco::Exception& e) {
        _logger.error("discovery read exception: " + e.displayText());
        stop();
        setState(InterfaceState::StoppedWorking, e.displayText());
        return;
    }
    // An empty datagram is ignored like any other that is not the request:
    // stopping here would let any host on the LAN silence discovery. For the
    // same reason a reply that cannot be sent (a forged sender address) only
    // costs that one reply.
    try {
        handleRequest(data, n < 0 ? 0 : static_cast<std::size_t>(n), sender);
    } catch (Poco::Exception& e) {
        _logger.error("discovery read exception: " + e.displayText());
    } catch (std::exception& e) {
        _logger.error("discovery read exception: " + std::string(e.what()));
    }
}

void DiscoveryInterface::onShutdown(Poco::Net::ShutdownNotification* notification)
{
    notification->release();
    _logger.information("discovery interface shutdown");
    stop();
}
