#include "Server/ConnectionFlow.h"

#include <algorithm>
#include <vector>

#include <Poco/Logger.h>

#include "Interface/PeerLog.h"
#include "Model/Records.h"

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
        if (_kept != 0 || _unauthenticated)
            keep(0, true);
    }

    bool mayRead() override { return _flow.mayRead(*_connection, _kept); }

    Verdict keep(std::size_t bytes, bool framed) override
    {
        if (_connection->authenticated.load()) {
            if (_unauthenticated) {
                // Charged to the address before authentication: moved to the device.
                _flow.keepUnauthenticated(*_connection, 0);
                _unauthenticated = false;
            }
            return _flow.keepAuthenticated(*_connection, _kept, bytes, framed);
        }
        if (_kept != 0) {
            // A new handshake: the address's account again.
            _flow.releaseFrames(*_connection->device, _kept);
            _kept = 0;
        }
        const Verdict verdict = _flow.keepUnauthenticated(*_connection, bytes);
        _unauthenticated = verdict != Verdict::Close && bytes != 0;
        return verdict;
    }

private:
    ConnectionFlow& _flow;
    const std::shared_ptr<FlowConnection> _connection;
    std::size_t _kept = 0;  // charged to the device
    bool _unauthenticated = false;  // some may be charged to the address
};

ConnectionFlow::ConnectionFlow(std::size_t places) : _unauthenticated(UnauthenticatedBounds::Limits{places}) {}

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

void FlowTicket::releaseBytes()
{
    std::shared_ptr<FlowDevice> device = std::move(_device);
    _device.reset();
    device->flow.release(*device, _bytes);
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

void ConnectionFlow::addConnection(const Poco::UUID& id, const std::string& device)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_connections.count(id) != 0)
        return;
    std::shared_ptr<FlowDevice> account = _devices[device].lock();
    if (!account) {
        account = std::make_shared<FlowDevice>(*this, device);
        _devices[device] = account;
    }
    ++account->connections;
    _connections.emplace(id, std::make_shared<FlowConnection>(id, std::move(account), _nextOrder++));
    if (_devices.size() < _sweepAt)
        return;
    for (auto it = _devices.begin(); it != _devices.end();)
        it = it->second.expired() ? _devices.erase(it) : std::next(it);
    _sweepAt = 2 * _devices.size() + 16;
}

void ConnectionFlow::removeConnection(const Poco::UUID& id)
{
    std::shared_ptr<FlowConnection> gone;
    Ids resumed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end())
            return;
        gone = std::move(it->second);
        _connections.erase(it);
        _unauthenticated.leave(id);
        gone->closed = true;  // a late charge of its carrier is refused
        FlowDevice& device = *gone->device;
        --device.connections;
        if (device.held.erase(id) != 0) {
            if (device.held.empty())
                device.anyHeld = false;
            _room.notify_all();
        }
        endFinish(device, id, resumed);
    }
    // The last reference goes after the lock: a device's destruction takes no lock.
    tellResumed(resumed);
}

FlowDevice* ConnectionFlow::find(const Poco::UUID& id) const
{
    auto it = _connections.find(id);
    return it == _connections.end() ? nullptr : it->second->device.get();
}

FlowTicket ConnectionFlow::ticket(const Poco::UUID& id, std::size_t bytes)
{
    if (id.isNull())
        return FlowTicket();
    std::shared_ptr<FlowDevice> device;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end())
            return FlowTicket();
        device = it->second->device;
    }
    device->waiting += bytes;
    return FlowTicket(std::move(device), bytes);
}

bool ConnectionFlow::hold(FlowDevice& device, const Poco::UUID& id, Ids& resumed)
{
    // Held, its frame is done: the role of the finisher passes on.
    if (device.finisher == id)
        setFinisher(device, Poco::UUID::null());
    device.held.insert(id);
    device.anyHeld = true;
    // A release that lowered the bytes before the mark was set did not look for it: the
    // bytes are read again after the mark, so one of the two sees the other.
    settle(device, resumed);
    const auto self = std::find(resumed.begin(), resumed.end(), id);
    if (self == resumed.end())
        return true;
    // Not held after all: it reads on by itself.
    resumed.erase(self);
    return false;
}

void ConnectionFlow::settle(FlowDevice& device, Ids& resumed)
{
    if (device.held.empty())
        return;
    if (device.total() <= kResumeBytes) {
        resumed.insert(resumed.end(), device.held.begin(), device.held.end());
        device.held.clear();
        device.anyHeld = false;
        _room.notify_all();
        return;
    }
    // Above the mark with its requests below it: the unfinished frames of held
    // connections keep it there, and only one of them finishing brings it down.
    if (device.waiting.load() > kResumeBytes || !device.finisher.isNull())
        return;
    auto next = device.held.upper_bound(device.lastFinisher);
    if (next == device.held.end())
        next = device.held.begin();
    setFinisher(device, *next);
    resumed.push_back(*next);
    device.held.erase(next);
    device.anyHeld = !device.held.empty();
    _room.notify_all();
}

void ConnectionFlow::endFinish(FlowDevice& device, const Poco::UUID& id, Ids& resumed)
{
    if (device.finisher != id)
        return;
    setFinisher(device, Poco::UUID::null());
    settle(device, resumed);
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

void ConnectionFlow::setFinisher(FlowDevice& device, const Poco::UUID& id)
{
    device.finisher = id;
    device.anyFinisher = !id.isNull();
    if (!id.isNull())
        device.lastFinisher = id;
}

bool ConnectionFlow::isFull(const Poco::UUID& id)
{
    Ids resumed;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        FlowDevice* device = find(id);
        if (device == nullptr)
            return false;
        if (device->held.count(id) != 0)
            return true;
        if (device->total() < kMaxDeviceBytes)
            return false;
        full = hold(*device, id, resumed);
    }
    tellResumed(resumed);
    return full;
}

bool ConnectionFlow::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    Ids resumed;
    std::unique_lock<std::mutex> lock(_mutex);
    FlowDevice* device = find(id);
    if (device == nullptr)
        return true;
    if (device->held.count(id) == 0) {
        if (device->total() < kMaxDeviceBytes || device->finisher == id)
            return true;
        const bool held = hold(*device, id, resumed);
        if (!resumed.empty()) {
            lock.unlock();
            tellResumed(resumed);
            lock.lock();
        }
        if (!held)
            return true;
    }
    // Ended by the resume (which clears the mark), or by the connection's removal.
    return _room.wait_for(lock, limit, [this, &id] {
        const FlowDevice* current = find(id);
        return current == nullptr || current->held.count(id) == 0;
    });
}

bool ConnectionFlow::isHeld(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const FlowDevice* device = find(id);
    return device != nullptr && device->held.count(id) != 0;
}

void ConnectionFlow::release(FlowDevice& device, std::size_t bytes)
{
    const std::size_t left = device.waiting -= bytes;
    // The common case: nothing to tell anybody.
    if (left > kResumeBytes || !device.anyHeld.load())
        return;
    if (device.anyFinisher.load() && device.total() > kResumeBytes)
        return;
    Ids resumed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        settle(device, resumed);
    }
    tellResumed(resumed);
}

void ConnectionFlow::releaseFrames(FlowDevice& device, std::size_t bytes)
{
    device.framing -= bytes;
    if (!device.anyHeld.load() || (device.anyFinisher.load() && device.total() > kResumeBytes))
        return;
    Ids resumed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        settle(device, resumed);
    }
    tellResumed(resumed);
}

bool ConnectionFlow::mayRead(FlowConnection& connection, std::size_t kept)
{
    // Before authentication the bounds are the address's, and a charge past them closes.
    if (!connection.authenticated.load())
        return true;
    FlowDevice& device = *connection.device;
    if (device.total() < kMaxDeviceBytes)
        return true;
    Ids resumed;
    bool read = true;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (device.finisher == connection.id)
            return true;
        if (device.held.count(connection.id) != 0)
            return false;
        if (device.finisher.isNull() && kept != 0) {
            // Its frame in progress is the one that may finish.
            setFinisher(device, connection.id);
            return true;
        }
        read = !hold(device, connection.id, resumed);
    }
    tellResumed(resumed);
    return read;
}

FrameAccount::Verdict ConnectionFlow::keepAuthenticated(FlowConnection& connection, std::size_t& kept,
                                                        std::size_t bytes, bool framed)
{
    FlowDevice& device = *connection.device;
    if (framed && device.anyFinisher.load()) {
        Ids resumed;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            endFinish(device, connection.id, resumed);
        }
        tellResumed(resumed);
    }
    if (bytes < kept) {
        const std::size_t less = kept - bytes;
        kept = bytes;
        releaseFrames(device, less);
        return FrameAccount::Verdict::Read;
    }
    if (bytes == kept)
        return FrameAccount::Verdict::Read;
    // The one addition of a read that keeps more.
    const std::size_t total = (device.framing += bytes - kept) + device.waiting.load();
    kept = bytes;
    if (total < kMaxDeviceBytes)
        return FrameAccount::Verdict::Read;
    Ids resumed;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (device.finisher == connection.id)
            return FrameAccount::Verdict::Read;
        if (device.finisher.isNull()) {
            setFinisher(device, connection.id);
            return FrameAccount::Verdict::Read;
        }
        held = device.held.count(connection.id) != 0 || hold(device, connection.id, resumed);
    }
    tellResumed(resumed);
    return held ? FrameAccount::Verdict::Hold : FrameAccount::Verdict::Read;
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

void ConnectionFlow::setAuthenticated(const Poco::UUID& id, bool authenticated)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _connections.find(id);
    if (it == _connections.end())
        return;
    it->second->authenticated = authenticated;
    if (authenticated)
        _unauthenticated.authenticated(id);
}

void ConnectionFlow::setShookHands(const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _unauthenticated.shookHands(id);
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

std::size_t ConnectionFlow::framing(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const FlowDevice* device = find(id);
    return device == nullptr ? 0 : device->framing.load();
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
