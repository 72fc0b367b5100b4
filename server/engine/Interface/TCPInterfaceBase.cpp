#include "Interface/TCPInterfaceBase.h"

#include <Poco/Delegate.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Observer.h>
#include <Poco/Thread.h>

#include "Interface/InterfaceHost.h"

namespace {

using AcceptObserver = Poco::Observer<TCPInterfaceBase, Poco::Net::ReadableNotification>;

} // namespace

TCPInterfaceBase::TCPInterfaceBase(InterfaceHost& host)
    : Interface(host)
    , _logger(Poco::Logger::get("TCPInterfaceBase"))
{
}

TCPInterfaceBase::~TCPInterfaceBase()
{
    stop();
}

bool TCPInterfaceBase::listen(int port)
{
    Poco::Mutex::ScopedLock lock(_clientMutex);
    if (isStarted())
        return true;
    try {
        auto socket = std::make_shared<Poco::Net::ServerSocket>();
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)),
                     true, false);
        socket->listen(64);
        auto reactor = std::make_shared<Poco::Net::SocketReactor>();
        reactor->addEventHandler(*socket, AcceptObserver(*this, &TCPInterfaceBase::onAccept));
        const int bound = socket->address().port();
        auto thread = std::make_shared<Poco::Thread>();
        thread->start(*reactor);
        _socket = socket;
        _reactor = reactor;
        _thread = thread;
        _port = bound;
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
        setState(InterfaceState::UnableToStart, e.displayText());
        return false;
    }
    setState(InterfaceState::Started, "");
    _logger.information("started tcp interface on port %d", _port);
    return true;
}

void TCPInterfaceBase::stop()
{
    if (!isStarted())
        return;
    _logger.information("stopping tcp interface");
    setState(InterfaceState::Stopped, "");

    std::shared_ptr<Poco::Net::ServerSocket> socket;
    std::shared_ptr<Poco::Net::SocketReactor> reactor;
    std::shared_ptr<Poco::Thread> thread;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        socket = _socket;
        reactor = _reactor;
        thread = _thread;
    }
    if (!reactor)
        return;
    // Without the client lock: removing the accept observer waits for a running
    // onAccept, which takes that lock.
    reactor->removeEventHandler(*socket, AcceptObserver(*this, &TCPInterfaceBase::onAccept));
    reactor->stop();
    // Winding down, the reactor sends its shutdown notice to every attached
    // client, which closes and detaches, so each is reported lost here.
    if (Poco::Thread::current() != thread.get())
        thread->join();

    Poco::Mutex::ScopedLock lock(_clientMutex);
    if (_reactor == reactor) {
        _clients.clear();
        _socket.reset();
        _port = 0;
        if (Poco::Thread::current() != thread.get()) {
            _reactor.reset();
            _thread.reset();
        }
    }
}

void TCPInterfaceBase::close(const Poco::UUID& id)
{
    Poco::SharedPtr<TCPClient> client = findClient(id);
    if (client)
        client->close();
}

void TCPInterfaceBase::send(const Poco::UUID& id, PacketHolder& holder)
{
    Poco::SharedPtr<TCPClient> client = findClient(id);
    if (!client)
        return;
    // Encoded outside every lock of this interface: an encrypted packet's key
    // comes from the connection manager, whose lock is taken before ours.
    client->send(holder);
}

bool TCPInterfaceBase::isPeerOf(const Poco::UUID& id, const Poco::Net::IPAddress& address) const
{
    Poco::SharedPtr<TCPClient> client = findClient(id);
    return client && client->peerAddress().host() == address;
}

int TCPInterfaceBase::boundPort() const
{
    Poco::Mutex::ScopedLock lock(_clientMutex);
    return _port;
}

std::size_t TCPInterfaceBase::numClients() const
{
    Poco::Mutex::ScopedLock lock(_clientMutex);
    return _clients.size();
}

Poco::UUID TCPInterfaceBase::clientAccepted(Poco::Net::StreamSocket&)
{
    return Poco::UUID::null();
}

void TCPInterfaceBase::clientStopped(const Poco::UUID&)
{
}

void TCPInterfaceBase::packetReceived(const Poco::UUID&, PacketHolder&)
{
}

Poco::SharedPtr<TCPClient> TCPInterfaceBase::findClient(const Poco::UUID& id) const
{
    Poco::Mutex::ScopedLock lock(_clientMutex);
    auto it = _clients.find(id);
    return it == _clients.end() ? Poco::SharedPtr<TCPClient>() : it->second;
}

void TCPInterfaceBase::onAccept(Poco::Net::ReadableNotification* notification)
{
    notification->release();
    _logger.trace("tcp interface accepted");
    Poco::Net::StreamSocket socket;
    std::shared_ptr<Poco::Net::SocketReactor> reactor;
    try {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        if (!_socket)
            return;
        socket = _socket->acceptConnection();
        reactor = _reactor;
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
        return;
    }
    Poco::UUID id;
    try {
        socket.setNoDelay(true);
        id = clientAccepted(socket);
    } catch (Poco::Exception& e) {
        // The accepted socket closes with its last handle.
        _logger.error("tcp exception: " + e.displayText());
        return;
    }
    try {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        Poco::SharedPtr<TCPClient> client(new TCPClient(socket, *reactor, host(), id));
        _clients[id] = client;
        client->stopped += Poco::delegate(this, &TCPInterfaceBase::onClientStopped);
        client->received += Poco::delegate(this, &TCPInterfaceBase::onClientReceived);
        client->attach();
        return;
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
    } catch (std::exception& e) {
        _logger.error("tcp exception: " + std::string(e.what()));
    }
    // The connection exists already: report it lost, or it would never end.
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        _clients.erase(id);
    }
    clientStopped(id);
}

void TCPInterfaceBase::onClientStopped(const void*, TCPClientStoppedEventArgs& args)
{
    Poco::SharedPtr<TCPClient> keep;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        auto it = _clients.find(args.id);
        if (it != _clients.end()) {
            keep = it->second;
            keep->stopped -= Poco::delegate(this, &TCPInterfaceBase::onClientStopped);
            keep->received -= Poco::delegate(this, &TCPInterfaceBase::onClientReceived);
            _clients.erase(it);
        }
    }
    try {
        clientStopped(args.id);
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
    }
}

void TCPInterfaceBase::onClientReceived(const void*, TCPClientReceivedEventArgs& args)
{
    packetReceived(args.id, *args.holder);
}
