#include "Interface/HTTP/HTTPInterface.h"

#include <utility>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "App/Engine.h"
#include "Interface/HTTP/HTTPExtensionHandler.h"
#include "Interface/HTTP/HTTPFactory.h"
#include "Interface/HTTP/HTTPGate.h"
#include "Interface/HTTP/HTTPWorkers.h"
#include "Interface/InterfaceHost.h"
#include "Interface/PeerLog.h"
#include "Server/ExtensionHub.h"
#include "Server/Server.h"
#include "Util/FileDescriptor.h"

namespace {

const int kBacklog = 64;
const std::chrono::milliseconds kDrainLimit(5000);
// Requests still under way after the waits are woken get this long before their
// sockets are shut down.
const std::chrono::milliseconds kAbortAfter(1000);

// The request this thread serves for a web client, if any.
thread_local HTTPInterface::Answer* t_answer = nullptr;

} // namespace

HTTPInterface::HTTPInterface(Server& server, InterfaceHost& host)
    : Interface(host),
      _logger(Poco::Logger::get("HTTPInterface")),
      _server(server),
      _headDeadline(HTTPGate::kHeadDeadline),
      _drainLimit(kDrainLimit),
      _abortAfter(kAbortAfter)
{
}

HTTPInterface::~HTTPInterface()
{
    stop();
}

bool HTTPInterface::start()
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    if (getState() == InterfaceState::Started)
        return true;
    int port = 0;
    try
    {
        const EngineConfig2& config = Engine::instance->config();
        if (!config.flag(Setting::HttpEnable) || !config.flag(Setting::ManagerEnable))
        {
            setState(InterfaceState::Disabled, "");
            return false;
        }
        port = config.port(Setting::HttpPort);
        std::string address = config.text(Setting::HttpAddress);
        const bool remote = address.empty() && config.flag(Setting::ManagerRemote);
        if (address.empty())
            address = remote ? "0.0.0.0" : "127.0.0.1";
        const Poco::Net::SocketAddress bindAddress(address, static_cast<Poco::UInt16>(port));
        // Beyond loopback the API would be open to the LAN without credentials. Not
        // served on loopback alone either: the user asked for the network, and a start
        // that serves less than asked would look like one that serves it. A login
        // without a password would refuse every request: not served either, and said.
        const std::string text = EngineConfig2::httpAccessFault(config.values(), true);
        if (!text.empty())
        {
            _logger.error("not started: " + text);
            setState(InterfaceState::UnableToStart, text);
            return false;
        }

        Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> factory = _handlerFactory;
        if (!factory)
            factory = new HTTPFactory(_server, *this);
        Poco::Net::ServerSocket socket;
        socket.bind(bindAddress, true, false);  // no SO_REUSEPORT: nobody may share the port
        setCloseOnExec(socket.impl()->sockfd());
        socket.listen(kBacklog);

        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        params->setTimeout(Poco::Timespan(std::chrono::microseconds(_socketTimeout).count()));
        params->setKeepAlive(true);
        _stopping = false;
        // On a failure below, the owner going stops the gate before the workers.
        auto workers = std::make_unique<HTTPWorkers>(
            socket, factory, params,
            HTTPWorkers::Limits{kMinThreads, kMaxThreads, kMaxQueuedConnections, _workerIdleTime});
        // The gate's thread ends before the workers' owner goes.
        HTTPWorkers& deferTo = *workers;
        workers->setRefusalHandler(
            [this, &deferTo](const std::string& head, int status) { noteRefusal(deferTo, head, status); });
        workers->start(_headDeadline, _connectionCap, _bodyPace);
        _boundPort = socket.address().port();
        _workers = std::move(workers);
        setState(InterfaceState::Started, "");
        _logger.information(Poco::format("started http interface on port %d", _boundPort.load()));
        return true;
    }
    catch (const Poco::Exception& e)
    {
        const std::string text = startFailureText(e, port);
        _logger.error("exception: " + text);
        setState(InterfaceState::UnableToStart, text);
    }
    catch (const std::exception& e)
    {
        _logger.error(std::string("exception: ") + e.what());
        setState(InterfaceState::UnableToStart, e.what());
    }
    return false;
}

void HTTPInterface::stop()
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    if (getState() != InterfaceState::Started)
        return;
    _logger.information("stopping http interface");
    setState(InterfaceState::Stopped, "");
    _stopping = true;
    // No new connection or request; the requests under way end first, so that their
    // answers (a stop's own among them) go out whole.
    _workers->stopGate();

    // Waiting polls and extension queries would hold their threads (and this
    // interface) for seconds: wake them until every request under way has ended, again
    // on every round, as one may have begun to wait just after a wake-up.
    const auto deadline = std::chrono::steady_clock::now() + _drainLimit;
    std::unique_lock<std::mutex> active(_activeMutex);
    while (_active > 0 && std::chrono::steady_clock::now() < deadline)
    {
        active.unlock();
        {
            std::lock_guard<std::mutex> queue(_queueMutex);
            _packetsReady.notify_all();
        }
        _server.extensionHub().wakeWaiters();
        active.lock();
        _activeDone.wait_for(active, std::chrono::milliseconds(50), [this] { return _active == 0; });
    }
    if (_active > 0)
        _logger.warning(Poco::format("%d requests still under way after stop", _active));
    active.unlock();

    // Workers still serving past the limits are given up on: they keep the gate and the
    // workers' core alive until they end, so letting go of the owner frees nothing of theirs.
    _workers->stop(_abortAfter, _drainLimit);
    _workers.reset();
}

void HTTPInterface::close(const Poco::UUID& id)
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        const auto it = _clients.find(id);
        if (it != _clients.end())
            forgetClient(it);
        _packetsReady.notify_all();
    }
    host().removeConnection(id);
}

void HTTPInterface::closeAfterSending(const Poco::UUID& id)
{
    if (Answer* answer = answering(id))
        answer->_closed = true;
    close(id);
}

void HTTPInterface::send(const Poco::UUID& id, PacketHolder& holder)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    auto it = _clients.find(id);
    if (it == _clients.end())
        return;
    Answer* answer = answering(id);
    if (!answer)
    {
        queuePacket(it->second, holder);
        return;
    }
    std::unique_ptr<PacketHolder> earlier = std::exchange(answer->_held, std::make_unique<PacketHolder>(holder));
    if (earlier)
        queuePacket(it->second, *earlier);
}

HTTPInterface::Answer* HTTPInterface::answering(const Poco::UUID& id) const
{
    return t_answer && &t_answer->_iface == this && t_answer->_id == id ? t_answer : nullptr;
}

void HTTPInterface::queuePacket(WebClient& client, const PacketHolder& holder)
{
    // A browser that stopped polling must not make the queue grow without end.
    if (client.packets.size() >= kMaxQueuedPackets)
        client.packets.pop_front();
    client.packets.push_back(holder);
    ++client.queued;
    _packetsReady.notify_all();
}

bool HTTPInterface::hasRoomFor(const std::string& address)
{
    return _places.total() < _places.cap() || placeGivingWayTo(address) != _clients.end();
}

std::map<Poco::UUID, HTTPInterface::WebClient>::iterator HTTPInterface::placeGivingWayTo(const std::string& address)
{
    // A client waiting in a poll is there, however long ago the poll began: it never
    // gives way. Of the others, the one whose latest request or poll ended longest ago.
    return FairShare::giver(
        _places.yieldFor(address), _clients.begin(), _clients.end(),
        [](const auto& entry) { return entry.second.polling == 0; },
        [](const auto& entry) -> const std::string& { return entry.second.address; },
        [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
}

bool HTTPInterface::takePlace(const std::string& address, Poco::UUID& evicted)
{
    if (_places.take(address))
        return true;
    const auto idlest = placeGivingWayTo(address);
    if (idlest == _clients.end())
        return false;
    evicted = idlest->first;
    forgetClient(idlest);
    // Its polls end now, with nothing.
    _packetsReady.notify_all();
    return _places.take(address);
}

void HTTPInterface::forgetClient(std::map<Poco::UUID, WebClient>::iterator it)
{
    _places.release(it->second.address);
    _clients.erase(it);
}

void HTTPInterface::noteRefusal(HTTPWorkers& workers, const std::string& head, int status)
{
    try
    {
        ExtensionRequest posted;
        if (!HTTPExtensionHandler::resultOf(head, posted))
            return;
        // The tag is the proof: the hub fires only for one it handed to that id.
        const std::string error = HTTPExtensionHandler::refusedError(Poco::format(
            "%d %s", status,
            Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status))));
        // The head is anybody's until the hub matches its tag: through the peers' throttle.
        if (!workers.defer([this, posted, error] { _server.extensionHub().postResult(posted, error); }))
            PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                    Poco::format("extension result of %s refused (%d) and not posted: too many waiting",
                                                 PeerLog::peerText(posted.id), status));
    }
    catch (const std::exception& e)
    {
        _logger.error(std::string("extension result refused and not posted: ") + e.what());
    }
}

bool HTTPInterface::connectClient(const std::string& name, const std::string& address, Poco::UUID& id)
{
    std::vector<Poco::UUID> known;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (_places.total() >= _places.cap())
            for (const auto& entry : _clients)
                known.push_back(entry.first);
    }
    // With every place taken, first forget connections that the Manager no longer knows.
    for (const Poco::UUID& old : known)
    {
        if (!host().hasConnection(old))
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            const auto it = _clients.find(old);
            if (it != _clients.end())
                forgetClient(it);
        }
    }
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (!hasRoomFor(address))
            return false;
    }
    // Registered with the Manager outside the queue mutex (the lock order is Manager
    // first); connects meanwhile may have taken what was left.
    id = host().addConnection(this, name, address, AuthMode::Required);
    Poco::UUID evicted;
    bool placed = false;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        placed = takePlace(address, evicted);
        if (placed)
            _clients.emplace(id, WebClient{address, {}, 0, std::chrono::steady_clock::now()});
    }
    if (!evicted.isNull())
    {
        PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                Poco::format("web-client connection %s gave way to one from %s: all %z taken",
                                             evicted.toString(), address, kMaxWebClients));
        host().removeConnection(evicted);
    }
    if (placed)
        return true;
    host().removeConnection(id);
    return false;
}

bool HTTPInterface::isWebClient(const Poco::UUID& id)
{
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        const auto it = _clients.find(id);
        if (it == _clients.end())
            return false;
        it->second.seen = std::chrono::steady_clock::now();
    }
    return host().hasConnection(id);
}

std::vector<PacketHolder> HTTPInterface::takePackets(const Poco::UUID& id)
{
    std::vector<PacketHolder> packets;
    std::lock_guard<std::mutex> lock(_queueMutex);
    auto it = _clients.find(id);
    if (it != _clients.end())
    {
        it->second.seen = std::chrono::steady_clock::now();  // a poll's end
        std::deque<PacketHolder>& queue = it->second.packets;
        packets.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
    }
    return packets;
}

std::vector<PacketHolder> HTTPInterface::waitForPackets(const Poco::UUID& id, std::chrono::milliseconds timeout)
{
    if (!enterWait(_waitingPolls))
        return takePackets(id);
    {
        std::unique_lock<std::mutex> lock(_queueMutex);
        const auto found = _clients.find(id);
        // Another poll of the connection may take the packets first: this one ends too.
        const std::uint64_t seen = found == _clients.end() ? 0 : found->second.queued;
        const bool counted = found != _clients.end();
        if (counted)
            ++found->second.polling;
        _packetsReady.wait_for(lock, timeout, [this, &id, seen] {
            if (_stopping)
                return true;
            auto it = _clients.find(id);
            return it == _clients.end() || !it->second.packets.empty() || it->second.queued != seen;
        });
        // Gone meanwhile when it gave way or was closed: nothing to count down then.
        const auto still = _clients.find(id);
        if (counted && still != _clients.end())
            --still->second.polling;
    }
    leaveWait(_waitingPolls);
    return takePackets(id);
}

void HTTPInterface::setWaitTimes(std::chrono::milliseconds poll, std::chrono::milliseconds query)
{
    _pollMs = static_cast<long>(poll.count());
    _queryMs = static_cast<long>(query.count());
}

bool HTTPInterface::enterWait(std::atomic<int>& waiting)
{
    if (waiting.fetch_add(1) >= kMaxWaiting)
    {
        waiting.fetch_sub(1);
        return false;
    }
    return true;
}

void HTTPInterface::leaveWait(std::atomic<int>& waiting)
{
    waiting.fetch_sub(1);
}

HTTPInterface::Answer::Answer(HTTPInterface& iface, const Poco::UUID& id) : _iface(iface), _id(id)
{
    t_answer = this;
}

HTTPInterface::Answer::~Answer()
{
    t_answer = nullptr;
    if (_closed || !_held)
        return;
    try
    {
        std::lock_guard<std::mutex> lock(_iface._queueMutex);
        const auto it = _iface._clients.find(_id);
        if (it != _iface._clients.end())
            _iface.queuePacket(it->second, *_held);
    }
    catch (...)
    {
        // Out of memory: the packet is lost, as the queue's bound would lose it.
    }
}

std::unique_ptr<PacketHolder> HTTPInterface::Answer::lastReply()
{
    return _closed ? std::move(_held) : nullptr;
}

HTTPInterface::ActiveRequest::ActiveRequest(HTTPInterface& iface) : _iface(iface)
{
    std::lock_guard<std::mutex> lock(_iface._activeMutex);
    ++_iface._active;
}

HTTPInterface::ActiveRequest::~ActiveRequest()
{
    std::lock_guard<std::mutex> lock(_iface._activeMutex);
    if (--_iface._active == 0)
        _iface._activeDone.notify_all();
}

std::size_t HTTPInterface::readingHeads() const
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    return _workers ? _workers->readingHeads() : 0;
}

std::size_t HTTPInterface::workerThreads() const
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    return _workers ? _workers->threads() : 0;
}

void HTTPInterface::setStopLimits(std::chrono::milliseconds drain, std::chrono::milliseconds abortAfter)
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    _drainLimit = drain;
    _abortAfter = abortAfter;
}

void HTTPInterface::setWorkerIdleTime(std::chrono::milliseconds idleTime)
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    _workerIdleTime = idleTime;
}

void HTTPInterface::setHandlerFactory(Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> factory)
{
    Poco::Mutex::ScopedLock lock(_lifecycleMutex);
    _handlerFactory = std::move(factory);
}
