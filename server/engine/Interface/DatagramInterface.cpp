#include "Interface/DatagramInterface.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Observer.h>

#include "Interface/ReactorThread.h"
#include "Util/FileDescriptor.h"

namespace {

// A stop waits for the reactor's poll to time out; one socket makes a short poll cheap.
const Poco::Timespan kReactorTimeout(50 * 1000);

using ReadableObserver = Poco::Observer<DatagramInterface, Poco::Net::ReadableNotification>;
using ShutdownObserver = Poco::Observer<DatagramInterface, Poco::Net::ShutdownNotification>;

} // namespace

DatagramInterface::DatagramInterface(InterfaceHost& host, const std::string& kind, Setting enable, Setting port,
                                     const std::string& loggerName, std::size_t maxDatagram, bool broadcast)
    : Interface(host)
    , _kind(kind)
    , _enableSetting(enable)
    , _portSetting(port)
    , _maxDatagram(maxDatagram)
    , _broadcast(broadcast)
    , _logger(Poco::Logger::get(loggerName))
{
}

DatagramInterface::~DatagramInterface()
{
    stop();
    releaseFinished();
}

bool DatagramInterface::start()
{
    if (isStarted())
        return true;
    int port = 0;
    if (!readPortSettings(_enableSetting, _portSetting, _kind, _logger, port))
        return false;
    releaseFinished();

    // The socket and its loop are made, and the handlers added, without the
    // mutex: a handler takes it (the discovery reply asks for the socket, a
    // failing read stops the interface), so adding or removing a handler under
    // it would close a lock cycle through the reactor.
    std::shared_ptr<Poco::Net::DatagramSocket> socket;
    std::shared_ptr<ReactorThread> loop;
    int bound = 0;
    try {
        socket = std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::IPAddress::IPv4);
        setCloseOnExec(socket->impl()->sockfd());
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)), false, false);
        if (_broadcast)
            socket->setBroadcast(true);
        bound = socket->address().port();
        loop = std::make_shared<ReactorThread>(kReactorTimeout);
        loop->reactor().addEventHandler(*socket, ReadableObserver(*this, &DatagramInterface::onReadable));
        loop->reactor().addEventHandler(*socket, ShutdownObserver(*this, &DatagramInterface::onShutdown));
    } catch (Poco::Exception& e) {
        // A concurrent caller that bound the port first has started the interface.
        if (isStarted())
            return true;
        const std::string text = startFailureText(e, port);
        _logger.error(_kind + " exception: " + text);
        setState(InterfaceState::UnableToStart, text);
        return false;
    }

    // A loop still held here (its stop came on its own thread after
    // releaseFinished looked) is joined after the mutex is released.
    std::shared_ptr<ReactorThread> previousLoop;
    std::shared_ptr<Poco::Net::DatagramSocket> previousSocket;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (isStarted())
            return true;  // another caller won; the new socket and loop (never run) go
        previousLoop = std::move(_loop);
        previousSocket = std::move(_socket);
        _socket = socket;
        _loop = loop;
        _port = bound;
        setState(InterfaceState::Started, "");
    }
    try {
        loop->start();
    } catch (Poco::Exception& e) {
        forget(loop);
        _logger.error(_kind + " exception: " + e.displayText());
        setState(InterfaceState::UnableToStart, e.displayText());
        return false;
    }
    _logger.information("started %s interface on port %d", _kind, bound);
    return true;
}

void DatagramInterface::stop()
{
    if (!isStarted())
        return;
    _logger.information("stopping %s interface", _kind);
    setState(InterfaceState::Stopped, "");
    halt();
}

void DatagramInterface::halt()
{
    std::shared_ptr<Poco::Net::DatagramSocket> socket;
    std::shared_ptr<ReactorThread> loop;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        socket = _socket;
        loop = _loop;
    }
    if (!loop)
        return;
    // Outside the mutex: a removal waits for a handler that is running.
    loop->reactor().removeEventHandler(*socket, ReadableObserver(*this, &DatagramInterface::onReadable));
    loop->reactor().removeEventHandler(*socket, ShutdownObserver(*this, &DatagramInterface::onShutdown));
    if (loop->isCurrentThread()) {
        // The thread ends after this handler; the next start or the destructor joins it.
        loop->reactor().stop();
        return;
    }
    loop->stop();
    forget(loop);
}

void DatagramInterface::releaseFinished()
{
    std::shared_ptr<ReactorThread> loop;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        loop = _loop;
    }
    if (!loop || loop->isCurrentThread())
        return;
    loop->stop();
    forget(loop);
}

void DatagramInterface::forget(const std::shared_ptr<ReactorThread>& loop)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (_loop == loop) {
        _socket.reset();
        _loop.reset();
        _port = 0;
    }
}

void DatagramInterface::close(const Poco::UUID&)
{
}

void DatagramInterface::send(const Poco::UUID&, PacketHolder&)
{
}

int DatagramInterface::boundPort() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _port;
}

std::shared_ptr<Poco::Net::DatagramSocket> DatagramInterface::socket() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _socket;
}

void DatagramInterface::onReadable(Poco::Net::ReadableNotification* notification)
{
    Poco::AutoPtr<Poco::Net::ReadableNotification> hold(notification);
    Poco::Net::SocketAddress sender;
    int n = 0;
    try {
        Poco::Net::DatagramSocket socket(notification->socket());
        if (_datagram.size() < _maxDatagram)
            _datagram.resize(_maxDatagram);
        n = socket.receiveFrom(_datagram.data(), static_cast<int>(_datagram.size()), sender);
    } catch (Poco::Exception& e) {
        _logger.error(_kind + " read exception: " + e.displayText());
        stop();
        setState(InterfaceState::StoppedWorking, e.displayText());
        return;
    }
    handleDatagram(_datagram.data(), n < 0 ? 0 : static_cast<std::size_t>(n), sender);
}

void DatagramInterface::onShutdown(Poco::Net::ShutdownNotification* notification)
{
    notification->release();
    _logger.information(_kind + " interface shutdown");
    stop();
}
