#include "Interface/TCPInterfaceBase.h"

#include <cerrno>

#include <algorithm>

#include <Poco/Delegate.h>
#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Observer.h>

#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"
#include "Interface/ReactorThread.h"
#include "Util/FileDescriptor.h"
#include "Util/RandomUuid.h"

namespace {

using AcceptObserver = Poco::Observer<TCPInterfaceBase, Poco::Net::ReadableNotification>;

const Poco::Timespan kReactorTimeout(250 * 1000);

// How long accepting pauses after the system ran out of descriptors: doubled
// while the shortage lasts.
constexpr long kMinAcceptPauseMs = 50;
constexpr long kMaxAcceptPauseMs = 1000;

// How often the clients that close after sending are looked at for their time: a
// tenth of it.
constexpr long kCloseSweepMs = static_cast<long>(TCPClient::kCloseTime.count() / 10);

bool isResourceShortage(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// The client whose packet this thread is handling, and its interface: the reply
// to it goes out without a look-up under the client lock.
thread_local const TCPInterfaceBase* tServingInterface = nullptr;
thread_local TCPClient* tServingClient = nullptr;

// Marks the client whose packet this thread handles, for the time of one handler.
class ServingScope
{
public:
    ServingScope(const TCPInterfaceBase* iface, TCPClient* client)
        : _outerInterface(tServingInterface)
        , _outerClient(tServingClient)
    {
        tServingInterface = iface;
        tServingClient = client;
    }
    ~ServingScope()
    {
        tServingInterface = _outerInterface;
        tServingClient = _outerClient;
    }
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

private:
    const TCPInterfaceBase* _outerInterface;
    TCPClient* _outerClient;
};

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
    if (isStarted())
        return true;
    // The socket and its loop are made, and the accept handler added, without the
    // client lock: onAccept takes that lock inside the handler, so adding (or
    // removing) a handler under it closes a lock cycle through the reactor.
    std::shared_ptr<Poco::Net::ServerSocket> socket;
    std::shared_ptr<ReactorThread> loop;
    std::vector<std::shared_ptr<ReactorThread>> clientLoops;
    int bound = 0;
    try {
        socket = std::make_shared<Poco::Net::ServerSocket>();
        socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), static_cast<Poco::UInt16>(port)),
                     true, false);
        setCloseOnExec(socket->impl()->sockfd());
        socket->listen(64);
        bound = socket->address().port();
        loop = std::make_shared<ReactorThread>(kReactorTimeout);
        for (std::size_t i = 0; i < clientThreadCount(); ++i)
            clientLoops.push_back(std::make_shared<ReactorThread>(kReactorTimeout));
        loop->reactor().addEventHandler(*socket, AcceptObserver(*this, &TCPInterfaceBase::onAccept));
    } catch (Poco::Exception& e) {
        // A concurrent caller that bound the port first has started the interface.
        if (isStarted())
            return true;
        const std::string text = startFailureText(e, port);
        _logger.error("tcp exception: " + text);
        setState(InterfaceState::UnableToStart, text);
        return false;
    }

    // A loop that a stop on its own thread left behind is joined after the lock
    // is released: its last handler may still want the lock.
    std::shared_ptr<ReactorThread> previousLoop;
    std::vector<std::shared_ptr<ReactorThread>> previousClientLoops;
    std::shared_ptr<Poco::Net::ServerSocket> previousSocket;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        if (isStarted())
            return true;  // another caller won; the new socket and loops (never run) go
        previousLoop = std::move(_loop);
        previousClientLoops = std::move(_clientLoops);
        previousSocket = std::move(_socket);
        _socket = socket;
        _loop = loop;
        _clientLoops = clientLoops;
        _port = bound;
        _acceptPauseMs = 0;
        _nextClientLoop = 0;
        setState(InterfaceState::Started, "");
    }
    try {
        // The client loops run before the listener deals them a client.
        for (const auto& clientLoop : clientLoops)
            clientLoop->start();
        loop->start();
    } catch (Poco::Exception& e) {
        {
            Poco::Mutex::ScopedLock lock(_clientMutex);
            if (_loop == loop) {
                _loop.reset();
                _clientLoops.clear();
                _socket.reset();
                _port = 0;
            }
        }
        _logger.error("tcp exception: " + e.displayText());
        setState(InterfaceState::UnableToStart, e.displayText());
        return false;
    }
    _closeTimer.setStartInterval(kCloseSweepMs);
    _closeTimer.setPeriodicInterval(kCloseSweepMs);
    _closeTimer.start(Poco::TimerCallback<TCPInterfaceBase>(*this, &TCPInterfaceBase::expireCloses));
    _logger.information("started tcp interface on port %d", bound);
    return true;
}

void TCPInterfaceBase::stop()
{
    if (!isStarted())
        return;
    _logger.information("stopping tcp interface");
    setState(InterfaceState::Stopped, "");

    // Without the client lock: a pause that ends now takes it. The state is
    // Stopped already, so the reactor thread starts no new pause after this.
    {
        Poco::FastMutex::ScopedLock timerLock(_acceptTimerMutex);
        _acceptTimer.stop();
    }
    _closeTimer.stop();
    const std::shared_ptr<ReactorThread> loop = unwatchListener();
    if (!loop)
        return;
    std::vector<std::shared_ptr<ReactorThread>> clientLoops;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        if (_loop == loop)
            clientLoops = _clientLoops;
    }
    // Every loop is told at once, so that their waits for events end together.
    // Winding down, each client loop sends its shutdown notice to every
    // attached client, which closes and detaches, so each is reported lost here
    // (on the loop's own thread: after the running handler).
    loop->requestStop();
    for (const auto& clientLoop : clientLoops)
        clientLoop->requestStop();
    loop->stop();
    bool onOwnThread = loop->isCurrentThread();
    for (const auto& clientLoop : clientLoops) {
        clientLoop->stop();
        onOwnThread = onOwnThread || clientLoop->isCurrentThread();
    }
    if (!onOwnThread) {
        // A client accepted while its loop wound down never got the notice:
        // its loop has ended, so it is detached here.
        std::vector<Poco::SharedPtr<TCPClient>> left;
        {
            Poco::Mutex::ScopedLock lock(_clientMutex);
            for (const auto& entry : _clients)
                left.push_back(entry.second);
        }
        for (Poco::SharedPtr<TCPClient> client : left)
            client->detach();
    }

    Poco::Mutex::ScopedLock lock(_clientMutex);
    if (_loop == loop) {
        _clients.clear();
        _closingAfterSending.clear();
        _socket.reset();
        _port = 0;
        // A loop stopped from its own thread stays until another thread joins it.
        if (!onOwnThread) {
            _loop.reset();
            _clientLoops.clear();
        }
    }
}

void TCPInterfaceBase::close(const Poco::UUID& id)
{
    Poco::SharedPtr<TCPClient> client = findClient(id);
    if (client)
        client->close();
}

void TCPInterfaceBase::closeAfterSending(const Poco::UUID& id)
{
    Poco::SharedPtr<TCPClient> client;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        const auto it = _clients.find(id);
        if (it == _clients.end())
            return;
        client = it->second;
        _closingAfterSending.insert(id);
    }
    client->closeAfterSending();
}

void TCPInterfaceBase::expireCloses(Poco::Timer&)
{
    // The body of a timer run: nothing may escape it.
    try {
        std::vector<Poco::SharedPtr<TCPClient>> closing;
        {
            Poco::Mutex::ScopedLock lock(_clientMutex);
            for (auto it = _closingAfterSending.begin(); it != _closingAfterSending.end();) {
                const auto client = _clients.find(*it);
                if (client == _clients.end()) {
                    it = _closingAfterSending.erase(it);
                    continue;
                }
                closing.push_back(client->second);
                ++it;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (Poco::SharedPtr<TCPClient>& client : closing)
            client->expireClose(now);
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
    }
}

void TCPInterfaceBase::resumeReading(const Poco::UUID& id)
{
    Poco::SharedPtr<TCPClient> client = findClient(id);
    if (client)
        client->resume();
}

void TCPInterfaceBase::send(const Poco::UUID& id, PacketHolder& holder)
{
    if (tServingInterface == this && tServingClient->id() == id) {
        // Alive: its own read handler is running below us on this thread.
        tServingClient->send(holder);
        return;
    }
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

void TCPInterfaceBase::clientAccepted(Poco::Net::StreamSocket&, const Poco::UUID&)
{
}

void TCPInterfaceBase::clientStopped(const Poco::UUID&)
{
}

void TCPInterfaceBase::packetReceived(const Poco::UUID&, PacketHolder&)
{
}

bool TCPInterfaceBase::admitsLargeFrames(const Poco::UUID&)
{
    return false;
}

bool TCPInterfaceBase::isBacklogged(const Poco::UUID&)
{
    return false;
}

std::shared_ptr<FrameAccount> TCPInterfaceBase::frameAccountFor(const Poco::UUID&)
{
    return nullptr;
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
    Poco::Net::StreamSocket socket;
    std::shared_ptr<ReactorThread> loop;
    try {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        if (!_socket || _clientLoops.empty())
            return;
        socket = _socket->acceptConnection();
        setCloseOnExec(socket.impl()->sockfd());
        loop = _clientLoops[_nextClientLoop++ % _clientLoops.size()];
    } catch (Poco::Exception& e) {
        acceptFailed(e);
        return;
    }
    _acceptPauseMs = 0;
    // The client is recorded under its id before the subclass hands it over: a stop
    // for it may come as soon as the host knows the id.
    const Poco::UUID id = randomUuid();
    Poco::SharedPtr<TCPClient> client;
    // A peer that resets at once makes the steps below fail: per connection, so their
    // lines go through the peers' throttle.
    try {
        socket.setNoDelay(true);
        client = new TCPClient(socket, loop->reactor(), host(), id);
        client->stopped += Poco::delegate(this, &TCPInterfaceBase::onClientStopped);
        client->setReceiver(this);
        Poco::Mutex::ScopedLock lock(_clientMutex);
        _clients[id] = client;
    } catch (Poco::Exception& e) {
        // The accepted socket closes with its last handle.
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + e.displayText());
        forgetClient(id, client);
        return;
    } catch (std::exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + std::string(e.what()));
        forgetClient(id, client);
        return;
    }
    try {
        clientAccepted(socket, id);
    } catch (Poco::Exception& e) {
        // Never handed over: nobody is told of its end.
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + e.displayText());
        forgetClient(id, client);
        return;
    } catch (std::exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + std::string(e.what()));
        forgetClient(id, client);
        return;
    }
    try {
        client->setAccount(frameAccountFor(id));
        // Attached without the client lock: the client's handlers take it when it
        // stops. Until then it sees no event, and a stop waits for this handler.
        client->attach();
        // Let go under the client lock: a client that ended at once was erased under
        // it by its reactor thread, so when this is the last reference, all that thread
        // did with the client comes before its destruction here.
        Poco::Mutex::ScopedLock lock(_clientMutex);
        client = nullptr;
        socket = Poco::Net::StreamSocket();
        return;
    } catch (Poco::Exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + e.displayText());
    } catch (std::exception& e) {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + std::string(e.what()));
    }
    // The connection exists already: report it lost, or it would never end.
    forgetClient(id, client);
    clientStopped(id);
}

void TCPInterfaceBase::forgetClient(const Poco::UUID& id, Poco::SharedPtr<TCPClient> client)
{
    if (client)
        client->stopped -= Poco::delegate(this, &TCPInterfaceBase::onClientStopped);
    Poco::Mutex::ScopedLock lock(_clientMutex);
    _clients.erase(id);
}

void TCPInterfaceBase::acceptFailed(const Poco::Exception& error)
{
    ++_acceptFailures;
    // A flood of connections causes it: through the peers' throttle.
    PeerLog::shared().write(_logger, Poco::Message::PRIO_ERROR, "tcp exception: " + error.displayText());
    if (!isResourceShortage(error.code()))
        return;
    // The connection stays in the backlog and the listening socket stays
    // readable: accepting again at once would spin this thread. The listener
    // is left alone for a while instead, longer while the shortage lasts.
    _acceptPauseMs = _acceptPauseMs == 0 ? kMinAcceptPauseMs : std::min(2 * _acceptPauseMs, kMaxAcceptPauseMs);
    // Inside the accept handler on the reactor thread: removing its own
    // observer does not wait.
    if (!unwatchListener())
        return;
    try {
        // The timer is also stopped by stop() on another thread.
        Poco::FastMutex::ScopedLock timerLock(_acceptTimerMutex);
        if (!isStarted())
            return;
        _acceptTimer.stop();
        _acceptTimer.setStartInterval(_acceptPauseMs);
        _acceptTimer.setPeriodicInterval(0);
        _acceptTimer.start(Poco::TimerCallback<TCPInterfaceBase>(*this, &TCPInterfaceBase::resumeAccepting));
    } catch (Poco::Exception& e) {
        // No thread for the pause: accept again at once rather than never.
        _logger.error("tcp exception: " + e.displayText());
        watchListener();
    }
}

void TCPInterfaceBase::resumeAccepting(Poco::Timer&)
{
    // The body of a timer run: nothing may escape it.
    try {
        watchListener();
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
    }
}

std::shared_ptr<ReactorThread> TCPInterfaceBase::unwatchListener()
{
    std::shared_ptr<Poco::Net::ServerSocket> socket;
    std::shared_ptr<ReactorThread> loop;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        socket = _socket;
        loop = _loop;
    }
    if (loop)
        loop->reactor().removeEventHandler(*socket, AcceptObserver(*this, &TCPInterfaceBase::onAccept));
    return loop;
}

void TCPInterfaceBase::watchListener()
{
    std::shared_ptr<Poco::Net::ServerSocket> socket;
    std::shared_ptr<ReactorThread> loop;
    {
        Poco::Mutex::ScopedLock lock(_clientMutex);
        if (!isStarted())
            return;
        socket = _socket;
        loop = _loop;
    }
    // Without the client lock, which onAccept takes (see listen).
    if (socket && loop)
        loop->reactor().addEventHandler(*socket, AcceptObserver(*this, &TCPInterfaceBase::onAccept));
}

std::size_t TCPInterfaceBase::clientThreadCount()
{
    const unsigned processors = Poco::Environment::processorCount();
    return std::max(1u, std::min(processors, 4u));
}

std::size_t TCPInterfaceBase::acceptFailures() const
{
    return _acceptFailures.load();
}

void TCPInterfaceBase::onClientStopped(const void*, TCPClientStoppedEventArgs& args)
{
    // Reported before the client leaves the list: whoever sees the list shrink finds
    // the subclass's own records of the client gone too.
    try {
        clientStopped(args.id);
    } catch (Poco::Exception& e) {
        _logger.error("tcp exception: " + e.displayText());
    }
    Poco::SharedPtr<TCPClient> keep;
    Poco::Mutex::ScopedLock lock(_clientMutex);
    auto it = _clients.find(args.id);
    if (it != _clients.end()) {
        keep = it->second;
        keep->stopped -= Poco::delegate(this, &TCPInterfaceBase::onClientStopped);
        _clients.erase(it);
    }
}

void TCPInterfaceBase::onPacket(TCPClient& client, PacketHolder& holder)
{
    ServingScope serving(this, &client);
    packetReceived(client.id(), holder);
}

bool TCPInterfaceBase::admitsLargeFrame(TCPClient& client)
{
    return admitsLargeFrames(client.id());
}

bool TCPInterfaceBase::holdsBack(TCPClient& client)
{
    return isBacklogged(client.id());
}
