#include "Server/ConnectionFlow.h"

#include <vector>

#include "Model/Records.h"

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
    _connections.emplace(id, std::move(account));
    if (_devices.size() < _sweepAt)
        return;
    for (auto it = _devices.begin(); it != _devices.end();)
        it = it->second.expired() ? _devices.erase(it) : std::next(it);
    _sweepAt = 2 * _devices.size() + 16;
}

void ConnectionFlow::removeConnection(const Poco::UUID& id)
{
    std::shared_ptr<FlowDevice> gone;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _connections.find(id);
    if (it == _connections.end())
        return;
    gone = std::move(it->second);
    _connections.erase(it);
    --gone->connections;
    if (gone->held.erase(id) != 0) {
        if (gone->held.empty())
            gone->anyHeld = false;
        _room.notify_all();
    }
    // The last reference goes after the lock: a device's destruction takes no lock.
}

FlowDevice* ConnectionFlow::find(const Poco::UUID& id) const
{
    auto it = _connections.find(id);
    return it == _connections.end() ? nullptr : it->second.get();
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
        device = it->second;
    }
    device->waiting += bytes;
    return FlowTicket(std::move(device), bytes);
}

bool ConnectionFlow::hold(FlowDevice& device, const Poco::UUID& id)
{
    device.held.insert(id);
    device.anyHeld = true;
    // A release that lowered the bytes before the mark was set did not look for it: the
    // bytes are read again after the mark, so one of the two sees the other.
    if (device.waiting.load() > kResumeBytes)
        return true;
    device.held.erase(id);
    if (device.held.empty())
        device.anyHeld = false;
    return false;
}

bool ConnectionFlow::isFull(const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    FlowDevice* device = find(id);
    if (device == nullptr)
        return false;
    if (device->held.count(id) != 0)
        return true;
    if (device->waiting.load() < kMaxDeviceBytes)
        return false;
    return hold(*device, id);
}

bool ConnectionFlow::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    FlowDevice* device = find(id);
    if (device == nullptr)
        return true;
    if (device->held.count(id) == 0 && (device->waiting.load() < kMaxDeviceBytes || !hold(*device, id)))
        return true;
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
    std::set<Poco::UUID> resumed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (device.waiting.load() > kResumeBytes)
            return;
        resumed.swap(device.held);
        device.anyHeld = false;
        if (!resumed.empty())
            _room.notify_all();
    }
    if (resumed.empty())
        return;
    std::lock_guard<std::mutex> lock(_listenerMutex);
    if (!_listener)
        return;
    for (const Poco::UUID& id : resumed)
        _listener(id);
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
