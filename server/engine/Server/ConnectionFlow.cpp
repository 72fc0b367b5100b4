#include "Server/ConnectionFlow.h"

#include <algorithm>
#include <vector>

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "Interface/PeerLog.h"
#include "Model/Records.h"
#include "Util/FileDescriptor.h"

// The frame account of one connection, used by the thread that reads it.
class FlowFrameAccount : public FrameAccount
{
public:
    FlowFrameAccount(ConnectionFlow& flow, std::shared_ptr<FlowConnection> connection)
        : _flow(flow), _connection(std::move(connection))
    {
    }
    ~FlowFrameAccount() override
    {
        if (_large || _unauthenticated)
            charge(0);
    }

    Verdict charge(std::size_t bytes) override
    {
        if (_connection->authenticated.load()) {
            // Its address's account was given back when it authenticated.
            _unauthenticated = false;
            // The single-phone road: a small frame is charged nothing shared.
            if (!_large && bytes <= FlowRule::kSmallFrameBytes)
                return Verdict::Read;
            _large = bytes > FlowRule::kSmallFrameBytes;
            return _flow.chargeLarge(*_connection, bytes);
        }
        if (_large) {
            // Its authentication was taken back: its frame leaves the rule (which may have
            // let it go already).
            _large = false;
            _flow.completedLarge(*_connection);
        }
        const Verdict verdict = _flow.keepUnauthenticated(*_connection, bytes);
        _unauthenticated = verdict != Verdict::Close && bytes != 0;
        return verdict;
    }

    void arrived(std::size_t) override
    {
        // Before authentication a frame is small and heard once whole: trickled, it is
        // silence.
        if (_connection->authenticated.load())
            _connection->arrived = FlowRule::Clock::now().time_since_epoch().count();
        if (_large)
            _flow.arrivedLarge(*_connection);
    }

    void completed() override
    {
        if (!_large)
            return;
        _large = false;
        _flow.completedLarge(*_connection);
    }

private:
    ConnectionFlow& _flow;
    const std::shared_ptr<FlowConnection> _connection;
    bool _large = false;  // its frame is in the rule
    bool _unauthenticated = false;  // some may be charged to the address
};

ConnectionFlow::ConnectionFlow(std::size_t places) : _unauthenticated(UnauthenticatedBounds::Limits{places}) {}

namespace {

FlowRule::Time steadyNow()
{
    return FlowRule::Clock::now();
}

bool large(std::size_t bytes)
{
    return bytes > FlowRule::kSmallFrameBytes;
}

}  // namespace

template <class Step>
auto ConnectionFlow::apply(Step step)
{
    Ids resumed, closed;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(_mutex);
        auto answer = step(resumed, closed);
        gaveWay(closed);
        if (!resumed.empty())
            _room.notify_all();
        return answer;
    }();
    tellResumed(resumed);
    tellStalled(closed);
    return result;
}

std::size_t ConnectionFlow::requestBytes(const Action* action)
{
    std::size_t bytes = kRequestOverhead;
    if (action == nullptr)
        return bytes;
    bytes += action->getName().size() + action->getTarget().size() + action->getDestination().size() +
             action->getHelp().size() + action->getReturns().size();
    for (const Extra& extra : action->getExtras().getValues())
        bytes += sizeof(Extra) + extra.getKey().size() + extra.getValue().size();
    return bytes;
}

RequestCost ConnectionFlow::costOf(std::size_t frameBytes, const AgentRequest& request, const Action* action)
{
    RequestCost cost;
    cost.bytes = requestBytes(action) + request.remoteId.size() + request.userName.size();
    cost.large = large(frameBytes);
    return cost;
}

void FlowTicket::releaseBytes()
{
    std::shared_ptr<FlowDevice> device = std::move(_device);
    _device.reset();
    device->flow.release(*device, _bytes, _large);
}

void ConnectionFlow::setResumeListener(ResumeListener listener)
{
    std::lock_guard<std::mutex> lock(_listenerMutex);
    _listener = std::move(listener);
}

void ConnectionFlow::setCloseListener(CloseListener listener)
{
    std::lock_guard<std::mutex> lock(_closeListenerMutex);
    _closeListener = std::move(listener);
}

void ConnectionFlow::setConnectionCap(std::size_t cap)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _share.setCap(cap);
}

void ConnectionFlow::addConnection(const Poco::UUID& id, const std::string& device)
{
    Ids closed;
    std::vector<PeerLine> logs;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_connections.count(id) != 0)
            return;
        std::shared_ptr<FlowDevice> account = _devices[device].lock();
        if (!account) {
            account = std::make_shared<FlowDevice>(*this, device);
            _devices[device] = account;
        }
        _connections.emplace(id, std::make_shared<FlowConnection>(id, std::move(account)));
        _rule.add(id, device);
        placeConnection(id, device, closed, logs);
        if (_devices.size() >= _sweepAt) {
            for (auto it = _devices.begin(); it != _devices.end();)
                it = it->second.expired() ? _devices.erase(it) : std::next(it);
            _sweepAt = 2 * _devices.size() + 16;
        }
    }
    tellClosed(closed);
    // Through the peers' one throttle: at most a few lines a second in all.
    Poco::Logger& logger = Poco::Logger::get("ConnectionFlow");
    // An authenticated connection closed for the share is what the server did: its line
    // passes a window the newcomers' lines filled.
    for (const PeerLine& line : logs) {
        if (line.action)
            PeerLog::shared().writeAction(logger, Poco::Message::PRIO_WARNING, line.text);
        else
            PeerLog::shared().write(logger, Poco::Message::PRIO_WARNING, line.text);
    }
}

void ConnectionFlow::placeConnection(const Poco::UUID& id, const std::string& address, Ids& closed,
                                     std::vector<PeerLine>& logs)
{
    if (_share.cap() == 0)
        _share.setCap(connectionCapFor(descriptorLimit()));
    // The place of the connection that gives way passes to this one.
    ConnectionShare::Standing standing = ConnectionShare::Standing::Silent;
    const Poco::UUID given = _share.enter(id, address, &standing);
    if (given.isNull())
        return;
    FlowConnection& gone = *_connections.at(given);
    gone.closed = true;
    _unauthenticated.leave(gone.id);
    closed.push_back(gone.id);
    logs.push_back({Poco::format("a connection of %s gave way to one from %s: %z connections of all devices taken, closed",
                                 gone.device->address, address, _share.cap()),
                    standing == ConnectionShare::Standing::Authenticated});
}

void ConnectionFlow::setStanding(const Poco::UUID& id, ConnectionShare::Standing standing)
{
    _share.setStanding(id, standing);
}

void ConnectionFlow::removeConnection(const Poco::UUID& id)
{
    // The last reference goes after the lock: a device's destruction takes no lock.
    std::shared_ptr<FlowConnection> gone;
    apply([&](Ids& resumed, Ids&) {
        auto it = _connections.find(id);
        if (it == _connections.end())
            return false;
        gone = std::move(it->second);
        _connections.erase(it);
        _unauthenticated.leave(id);
        gone->closed = true;  // a late charge of its carrier is refused
        _share.leave(id);
        _rule.gone(id, steadyNow(), resumed);
        gone->device->anyHeld = _rule.anyHeldForRequests(gone->device->address);
        _room.notify_all();
        return true;
    });
}

FlowDevice* ConnectionFlow::find(const Poco::UUID& id) const
{
    auto it = _connections.find(id);
    return it == _connections.end() ? nullptr : it->second->device.get();
}

FlowTicket ConnectionFlow::ticket(const Poco::UUID& id, const RequestCost& cost)
{
    if (id.isNull())
        return FlowTicket();
    const std::size_t bytes = cost.bytes;
    std::shared_ptr<FlowDevice> device;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end())
            return FlowTicket();
        device = it->second->device;
        // The action of a large frame: its device's lane until it ran.
        if (cost.large)
            _rule.requested(device->address, bytes);
    }
    if (!cost.large)
        device->waiting += bytes;
    return FlowTicket(std::move(device), bytes, cost.large);
}

bool ConnectionFlow::holdForRequests(FlowDevice& device, const Poco::UUID& id, Ids& resumed)
{
    _rule.full(id);
    device.anyHeld = true;
    // A release that lowered the bytes before the mark was set did not look for it: the
    // bytes are read again after the mark, so one of the two sees the other.
    if (device.waiting.load() > kResumeBytes)
        return true;
    drained(device, resumed);
    const auto self = std::find(resumed.begin(), resumed.end(), id);
    if (self == resumed.end())
        return _rule.isHeld(id);
    // Not held after all: it reads on by itself.
    resumed.erase(self);
    return false;
}

void ConnectionFlow::drained(FlowDevice& device, Ids& resumed)
{
    _rule.drained(device.address, steadyNow(), resumed);
    device.anyHeld = false;
    _room.notify_all();
}

void ConnectionFlow::tell(std::mutex& mutex, const ResumeListener& listener, const Ids& ids)
{
    if (ids.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!listener)
        return;
    for (const Poco::UUID& id : ids)
        listener(id);
}

void ConnectionFlow::tellResumed(const Ids& ids)
{
    tell(_listenerMutex, _listener, ids);
}

void ConnectionFlow::tellClosed(const Ids& ids)
{
    tell(_closeListenerMutex, _closeListener, ids);
}

bool ConnectionFlow::isFull(const Poco::UUID& id)
{
    return apply([&](Ids& resumed, Ids&) {
        FlowDevice* device = find(id);
        if (device == nullptr)
            return false;
        // The single-phone road: nothing of the device held, room for its requests.
        const bool below = device->waiting.load() < kMaxDeviceBytes;
        if (below && !device->anyHeld.load())
            return false;
        if (_rule.isHeldForRequests(id))
            return true;
        if (below)
            return false;
        return holdForRequests(*device, id, resumed);
    });
}

bool ConnectionFlow::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    Ids resumed;
    std::unique_lock<std::mutex> lock(_mutex);
    FlowDevice* device = find(id);
    if (device == nullptr)
        return true;
    if (!_rule.isHeld(id)) {
        if (device->waiting.load() < kMaxDeviceBytes)
            return true;
        const bool held = holdForRequests(*device, id, resumed);
        if (!resumed.empty()) {
            lock.unlock();
            tellResumed(resumed);
            lock.lock();
        }
        if (!held)
            return true;
    }
    // Ended by the resume (which clears the mark), or by the connection's removal.
    return _room.wait_for(lock, limit, [this, &id] { return !_rule.isHeld(id); });
}

bool ConnectionFlow::isHeld(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _rule.isHeld(id);
}

void ConnectionFlow::release(FlowDevice& device, std::size_t bytes, bool large)
{
    if (large) {
        apply([&](Ids& resumed, Ids&) {
            _rule.ran(device.address, bytes, steadyNow(), resumed);
            return true;
        });
        return;
    }
    const std::size_t left = device.waiting -= bytes;
    // The common case: nothing to tell anybody.
    if (left > kResumeBytes || !device.anyHeld.load())
        return;
    apply([&](Ids& resumed, Ids&) {
        drained(device, resumed);
        return true;
    });
}

FrameAccount::Verdict ConnectionFlow::chargeLarge(FlowConnection& connection, std::size_t bytes)
{
    return apply([&](Ids& resumed, Ids& closed) {
        if (connection.closed)
            return FrameAccount::Verdict::Close;
        connection.large = large(bytes);
        _share.setLarge(connection.id, connection.large);
        const bool reads = _rule.held(connection.id, bytes, steadyNow(), resumed, closed);
        return reads ? FrameAccount::Verdict::Read : FrameAccount::Verdict::Hold;
    });
}

void ConnectionFlow::arrivedLarge(FlowConnection& connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _rule.arrived(connection.id, steadyNow());
}

bool ConnectionFlow::sinceArrival(const Poco::UUID& id, FlowRule::Clock::duration& since) const
{
    std::shared_ptr<FlowConnection> connection;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end())
            return false;
        connection = it->second;
    }
    const FlowRule::Clock::rep arrived = connection->arrived.load();
    if (arrived == 0)
        return false;
    since = steadyNow() - FlowRule::Time(FlowRule::Clock::duration(arrived));
    return true;
}

void ConnectionFlow::tick()
{
    apply([&](Ids& resumed, Ids& closed) {
        _rule.tick(steadyNow(), resumed, closed);
        return true;
    });
}

void ConnectionFlow::gaveWay(const Ids& closed)
{
    for (const Poco::UUID& id : closed) {
        auto it = _connections.find(id);
        if (it != _connections.end())
            it->second->closed = true;
        _share.leave(id);
    }
}

void ConnectionFlow::tellStalled(const Ids& closed)
{
    if (closed.empty())
        return;
    for (const Poco::UUID& id : closed)
        PeerLog::shared().writeAction(Poco::Logger::get("ConnectionFlow"), Poco::Message::PRIO_WARNING,
                                      "a connection silent in the middle of a large frame gave way to another of its "
                                "device, closed (" + id.toString() + ")");
    tellClosed(closed);
}

void ConnectionFlow::completedLarge(FlowConnection& connection)
{
    apply([&](Ids& resumed, Ids&) {
        connection.large = false;
        _share.setLarge(connection.id, false);
        _rule.completed(connection.id, steadyNow(), resumed);
        return true;
    });
}

FrameAccount::Verdict ConnectionFlow::keepUnauthenticated(FlowConnection& connection, std::size_t bytes)
{
    Ids closed;
    UnauthenticatedBounds::GiveWays given;
    bool self = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (connection.closed)
            return FrameAccount::Verdict::Close;
        given = _unauthenticated.hold(connection.id, connection.device->address, bytes);
        self = closeGivers(given, connection.id, closed);
    }
    tellClosed(closed);
    logGivers(given);
    return self ? FrameAccount::Verdict::Close : FrameAccount::Verdict::Read;
}

bool ConnectionFlow::closeGivers(const UnauthenticatedBounds::GiveWays& given, const Poco::UUID& self, Ids& closed)
{
    bool selfGave = false;
    for (const UnauthenticatedBounds::GiveWay& giver : given) {
        const auto it = _connections.find(giver.id);
        if (it != _connections.end())
            it->second->closed = true;
        _share.leave(giver.id);
        if (giver.id == self)
            selfGave = true;
        else
            closed.push_back(giver.id);
    }
    return selfGave;
}

void ConnectionFlow::logGivers(const UnauthenticatedBounds::GiveWays& given)
{
    if (given.empty())
        return;
    Poco::Logger& logger = Poco::Logger::get("ConnectionFlow");
    for (const UnauthenticatedBounds::GiveWay& giver : given)
        PeerLog::shared().write(logger, Poco::Message::PRIO_WARNING, giver.text());
}

std::shared_ptr<FrameAccount> ConnectionFlow::frameAccount(const Poco::UUID& id)
{
    std::shared_ptr<FlowConnection> connection;
    Ids closed;
    UnauthenticatedBounds::GiveWays given;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end())
            return nullptr;
        connection = it->second;
        if (!connection->authenticated.load() && !connection->closed) {
            given = _unauthenticated.enter(id, connection->device->address);
            // Its carrier learns it gave way at its first charge.
            closeGivers(given, id, closed);
        }
    }
    tellClosed(closed);
    logGivers(given);
    return std::make_shared<FlowFrameAccount>(*this, std::move(connection));
}

void ConnectionFlow::setShookHands(const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _unauthenticated.shookHands(id);
    setStanding(id, ConnectionShare::Standing::ShookHands);
}

std::size_t ConnectionFlow::unauthenticatedBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _unauthenticated.bytes();
}

std::size_t ConnectionFlow::unauthenticatedBytes(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _unauthenticated.bytes(address);
}

std::size_t ConnectionFlow::unauthenticatedConnections() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _unauthenticated.places();
}

std::size_t ConnectionFlow::unauthenticatedPlaces() const
{
    return _unauthenticated.limits().places;
}

void ConnectionFlow::setAuthenticated(const Poco::UUID& id, bool authenticated)
{
    apply([&](Ids& resumed, Ids&) {
        auto it = _connections.find(id);
        if (it == _connections.end())
            return false;
        FlowConnection& connection = *it->second;
        const bool was = connection.authenticated.exchange(authenticated);
        if (authenticated) {
            // Its unfinished frame is its device's from now on: at most a first frame, which
            // is small there, so that nothing of it stays for its address's bound.
            _unauthenticated.authenticated(id);
            setStanding(id, ConnectionShare::Standing::Authenticated);
            return true;
        }
        if (was)
            setStanding(id, ConnectionShare::Standing::ShookHands);
        if (connection.large) {
            connection.large = false;
            _share.setLarge(id, false);
            _rule.completed(id, steadyNow(), resumed);
        }
        return true;
    });
}

std::size_t ConnectionFlow::largeBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _rule.largeBytes();
}

std::size_t ConnectionFlow::waiting(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const FlowDevice* device = find(id);
    return device == nullptr ? 0 : device->waiting.load();
}

std::size_t ConnectionFlow::connections() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections.size();
}
