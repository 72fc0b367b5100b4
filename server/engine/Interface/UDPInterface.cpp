#include "Interface/UDPInterface.h"

#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Observer.h>
#include <Poco/Thread.h>

#include "App/Engine.h"
#include "Interface/InterfaceHost.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

namespace {

// A stop waits for the reactor's poll to time out; one socket makes a short
// poll cheap.
const Poco::Timespan kReactorTimeout(50 * 1000);

using ReadableObserver = Poco::Observer<UDPInterface, Poco::Net::ReadableNotification>;
using ShutdownObserver = Poco::Observer<UDPInterface, Poco::Net::ShutdownNotification>;

// Dropped datagrams are logged a few at a time: a flood of bad datagrams must
// not flood the log as well.
constexpr Poco::Timestamp::TimeDiff kDropLogWindow = 10 * 1000 * 1000;  // microseconds
constexpr std::size_t kDropLogsPerWindow = 5;

} // namespace

UDPInterface::UDPInterface(InterfaceHost& host)
    : Interface(host)
    , _logger(Poco::Logger::get("UDPInterface"))
{
}

UDPInterface::~UDPInterface()
{
    stop();
    releaseFinished();
}

bool UDPInterface::start()
{
    if (isStarted())
        return true;
    int port = 0;
    try {
        const EngineConfig2& config = Engine::instance->config();
        if (!config.getBool("interfaces.udp.enable")) {
            setState(InterfaceState::Disabled, "");
            return false;
        }
        port = config.getInt("interfaces.udp.port");
    } catch (std::exception& e) {
        _logger.error("udp exception: " + std::string(e.what()));
        setState(InterfaceState::UnableToStart, e.what());
        return false;
    }
    releaseFinished();

    Poco::Mutex::ScopedLock lock(_mutex);
    try {
        auto socket = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::IPAddress::IPv4);
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)),
                     false, false);
        const int bound = socket->address().port();
        auto reactor = std::make_shared<Poco::Net::SocketReactor>(kReactorTimeout);
        reactor->addEventHandler(*socket, ReadableObserver(*this, &UDPInterface::onReadable));
        reactor->addEventHandler(*socket, ShutdownObserver(*this, &UDPInterface::onShutdown));
        auto thread = std::make_shared<Poco::Thread>();
        thread->start(*reactor);
        _socket = socket;
        _reactor = reactor;
        _thread = thread;
        _port = bound;
    } catch (Poco::Exception& e) {
        _logger.error("udp exception: " + e.displayText());
        setState(InterfaceState::UnableToStart, e.displayText());
        return false;
    }
    setState(InterfaceState::Started, "");
    _logger.information("started udp interface on port %d", _port);
    return true;
}

void UDPInterface::stop()
{
    if (!isStarted())
        return;
    _logger.information("stopping udp interface");
    setState(InterfaceState::Stopped, "");
    halt();
}

void UDPInterface::halt()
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
    reactor->removeEventHandler(*socket, ReadableObserver(*this, &UDPInterface::onReadable));
    reactor->removeEventHandler(*socket, ShutdownObserver(*this, &UDPInterface::onShutdown));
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

void UDPInterface::releaseFinished()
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

void UDPInterface::close(const Poco::UUID&)
{
}

void UDPInterface::send(const Poco::UUID&, PacketHolder&)
{
}

int UDPInterface::boundPort() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _port;
}

void UDPInterface::onReadable(Poco::Net::ReadableNotification* notification)
{
    Poco::AutoPtr<Poco::Net::ReadableNotification> hold(notification);
    Poco::Net::SocketAddress sender;
    int n = 0;
    try {
        Poco::Net::DatagramSocket socket(notification->socket());
        if (_datagram.size() < kMaxDatagram)
            _datagram.resize(kMaxDatagram);
        n = socket.receiveFrom(_datagram.data(), static_cast<int>(_datagram.size()), sender);
    } catch (Poco::Exception& e) {
        _logger.error("udp read exception: " + e.displayText());
        stop();
        setState(InterfaceState::StoppedWorking, e.displayText());
        return;
    }
    try {
        processData(_datagram.data(), n < 0 ? 0 : static_cast<std::size_t>(n), sender);
    } catch (std::exception& e) {
        dropped("udp read exception: " + std::string(e.what()), sender);
    }
}

void UDPInterface::onShutdown(Poco::Net::ShutdownNotification* notification)
{
    notification->release();
    _logger.information("udp interface shutdown");
    stop();
}

void UDPInterface::processData(const char* data, std::size_t length, const Poco::Net::SocketAddress& sender)
{
    if (length == 0) {
        dropped("udp invalid data length", sender);
        return;
    }
    ByteVector buffer(data, data + length);
    std::vector<ByteVector> frames;
    if (!deframeBuffer(buffer, frames) || !buffer.empty()) {
        // Frames never span datagrams: a length that runs past the end (or is
        // out of range) makes the whole datagram suspect.
        dropped("udp corrupt frame", sender);
        return;
    }
    for (const ByteVector& payload : frames) {
        try {
            handlePayload(payload, sender);
        } catch (Poco::Exception& e) {
            dropped("udp read exception: " + e.displayText(), sender);
        }
    }
}

void UDPInterface::handlePayload(const ByteVector& payload, const Poco::Net::SocketAddress& sender)
{
    PacketHolder holder;
    Poco::UUID id;
    decodePacket(host(), id, payload, holder);
    if (holder.packet.hasSession() && !id.tryParse(holder.packet.getSession())) {
        dropped("udp invalid session id", sender);
        return;
    }
    if (id.isNull()) {
        dropped("udp corrupt packet", sender);
        return;
    }
    // Connection ids travel in clear over UDP: only the connection's own peer
    // may speak for it.
    if (!host().isPeerOf(id, sender.host())) {
        dropped("udp packet from a host that is not the connection's peer", sender);
        return;
    }
    std::unique_ptr<PacketHolder> reply = host().receiveFromConnection(id, holder);
    if (reply)
        host().sendFromInterface(id, *reply);
}

void UDPInterface::dropped(const std::string& reason, const Poco::Net::SocketAddress& sender)
{
    ++_droppedTotal;
    if (_dropWindow.isElapsed(kDropLogWindow)) {
        if (_dropsSuppressed > 0)
            _logger.warning("udp dropped %z more bad datagrams", _dropsSuppressed);
        _dropWindow.update();
        _dropLogsInWindow = 0;
        _dropsSuppressed = 0;
    }
    if (_dropLogsInWindow < kDropLogsPerWindow) {
        ++_dropLogsInWindow;
        _logger.error("%s (from %s)", reason, sender.toString());
    } else {
        ++_dropsSuppressed;
    }
}
