#include "Server/FlowRule.h"

#include <algorithm>
#include <utility>

void FlowRule::add(const Poco::UUID& id, const std::string& device)
{
    if (_connections.count(id) != 0)
        return;
    ++_devices[device].connections;
    _connections[id].device = device;
}

bool FlowRule::held(const Poco::UUID& id, std::size_t bytes, Time now, Ids& resumed, Ids& closed)
{
    auto it = _connections.find(id);
    if (it == _connections.end())
        return true;
    Connection& connection = it->second;
    Device& device = _devices[connection.device];
    const std::size_t before = connection.bytes;
    _now = std::max(_now, now);
    connection.bytes = bytes;
    if (device.lane == id) {
        _largeBytes = _largeBytes - before + bytes;
        if (bytes <= kSmallFrameBytes)
            freeLane(device, id, connection, resumed);
        else if (bytes < before)
            settleTotal(resumed);
        else if (bytes > before && _largeBytes > _maxLargeBytes && _lanes.begin()->second != id &&
                 connection.wait != Wait::Total) {
            connection.wait = Wait::Total;
            ++_totalWaiters;
        }
        return !isHeld(connection);
    }
    if (bytes <= kSmallFrameBytes) {
        // A small frame after all (a negative length dropped the large one).
        if (leaveLane(device, id, connection, resumed))
            endWait(id, connection, resumed);
        return !isHeld(connection);
    }
    if (connection.wait == Wait::Lane)
        return false;
    closeStalled(device, now, resumed, closed);
    if (device.lane.isNull() && device.running == 0 && device.waiting.empty()) {
        grant(device, id, connection);
        return !isHeld(connection);
    }
    device.waiting.push_back(id);
    connection.wait = Wait::Lane;
    return false;
}

void FlowRule::closeStalled(Device& device, Time now, Ids& resumed, Ids& closed)
{
    if (device.lane.isNull())
        return;
    const Poco::UUID holder = device.lane;
    const Connection& current = _connections.at(holder);
    // Left behind by a phone that reconnected: it is closed, the next in line goes on.
    if (isHeld(current) || now - current.lastArrived < kStalledLane)
        return;
    closed.push_back(holder);
    gone(holder, now, resumed);
}

void FlowRule::tick(Time now, Ids& resumed, Ids& closed)
{
    _now = std::max(_now, now);
    for (auto& entry : _devices)
        if (!entry.second.waiting.empty())
            closeStalled(entry.second, now, resumed, closed);
}

void FlowRule::grant(Device& device, const Poco::UUID& id, Connection& connection)
{
    device.lane = id;
    connection.grant = _nextGrant++;
    // Its silence while it waited was not its own.
    connection.lastArrived = _now;
    connection.wait = Wait::None;
    _lanes.emplace(connection.grant, id);
    _largeBytes += connection.bytes;
    if (_largeBytes > _maxLargeBytes && _lanes.begin()->second != id) {
        connection.wait = Wait::Total;
        ++_totalWaiters;
    }
}

bool FlowRule::leaveLane(Device& device, const Poco::UUID& id, Connection& connection, Ids& resumed)
{
    if (device.lane == id) {
        freeLane(device, id, connection, resumed);
        return false;
    }
    if (connection.wait != Wait::Lane)
        return false;
    device.waiting.erase(std::find(device.waiting.begin(), device.waiting.end(), id));
    return true;
}

void FlowRule::freeLane(Device& device, const Poco::UUID& id, Connection& holder, Ids& resumed)
{
    _largeBytes -= holder.bytes;
    // Its requests waiting to run keep its place.
    if (device.requestsGrant == holder.grant)
        _lanes[holder.grant] = Poco::UUID::null();
    else
        _lanes.erase(holder.grant);
    device.lane = Poco::UUID::null();
    if (holder.wait == Wait::Total) {
        --_totalWaiters;
        endWait(id, holder, resumed);
    }
    grantNext(device, resumed);
    settleTotal(resumed);
}

void FlowRule::grantNext(Device& device, Ids& resumed)
{
    // A completed frame of the device that waits to run keeps the lane.
    if (!device.lane.isNull() || device.running != 0 || device.waiting.empty())
        return;
    const Poco::UUID next = device.waiting.front();
    device.waiting.pop_front();
    Connection& waiter = _connections.at(next);
    grant(device, next, waiter);
    if (!isHeld(waiter))
        resumed.push_back(next);
}

void FlowRule::settleTotal(Ids& resumed)
{
    if (_totalWaiters == 0)
        return;
    std::vector<std::pair<std::size_t, Poco::UUID>> going;
    const Poco::UUID first = _lanes.begin()->second;
    for (const auto& lane : _lanes) {
        if (lane.second.isNull())
            continue;  // requests waiting to run
        Connection& connection = _connections.at(lane.second);
        if (connection.wait == Wait::Total && (_largeBytes < _maxLargeBytes || lane.second == first))
            going.emplace_back(connection.bytes, lane.second);
    }
    // Those holding least first: the device holding most waits longest.
    std::sort(going.begin(), going.end());
    for (const auto& entry : going) {
        --_totalWaiters;
        endWait(entry.second, _connections.at(entry.second), resumed);
    }
}

void FlowRule::endWait(const Poco::UUID& id, Connection& connection, Ids& resumed)
{
    connection.wait = Wait::None;
    goOn(id, connection, resumed);
}

void FlowRule::goOn(const Poco::UUID& id, Connection& connection, Ids& resumed)
{
    connection.lastArrived = _now;
    if (!isHeld(connection))
        resumed.push_back(id);
}

void FlowRule::completed(const Poco::UUID& id, Time now, Ids& resumed)
{
    _now = std::max(_now, now);
    auto it = _connections.find(id);
    if (it == _connections.end())
        return;
    Connection& connection = it->second;
    if (leaveLane(_devices[connection.device], id, connection, resumed))
        endWait(id, connection, resumed);
    connection.bytes = 0;
}

void FlowRule::arrived(const Poco::UUID& id, Time now)
{
    _now = std::max(_now, now);
    auto it = _connections.find(id);
    if (it != _connections.end())
        it->second.lastArrived = std::max(it->second.lastArrived, now);
}

void FlowRule::requested(const std::string& name, std::size_t bytes)
{
    Device& device = _devices[name];
    ++device.running;
    _largeBytes += bytes;
    if (device.requestsGrant != 0)
        return;
    // Their place among the granted lanes: their frame's, or the next.
    if (!device.lane.isNull()) {
        device.requestsGrant = _connections.at(device.lane).grant;
        return;
    }
    device.requestsGrant = _nextGrant++;
    _lanes.emplace(device.requestsGrant, Poco::UUID::null());
}

void FlowRule::ran(const std::string& name, std::size_t bytes, Time now, Ids& resumed)
{
    _now = std::max(_now, now);
    auto found = _devices.find(name);
    if (found == _devices.end() || found->second.running == 0)
        return;
    _largeBytes -= std::min(_largeBytes, bytes);
    Device& device = found->second;
    if (--device.running == 0) {
        // Their place goes, unless their frame still holds it.
        if (device.lane.isNull() || _connections.at(device.lane).grant != device.requestsGrant)
            _lanes.erase(device.requestsGrant);
        device.requestsGrant = 0;
    }
    grantNext(found->second, resumed);
    settleTotal(resumed);
    forgetIfDone(found);
}

void FlowRule::forgetIfDone(std::map<std::string, Device>::iterator device)
{
    if (device->second.connections == 0 && device->second.running == 0)
        _devices.erase(device);
}

bool FlowRule::full(const Poco::UUID& id)
{
    auto it = _connections.find(id);
    if (it == _connections.end())
        return false;
    if (!it->second.requests) {
        it->second.requests = true;
        _devices[it->second.device].requestsHeld.push_back(id);
    }
    return true;
}

void FlowRule::drained(const std::string& name, Time now, Ids& resumed)
{
    _now = std::max(_now, now);
    auto found = _devices.find(name);
    if (found == _devices.end())
        return;
    std::vector<Poco::UUID> held;
    held.swap(found->second.requestsHeld);
    for (const Poco::UUID& id : held) {
        Connection& connection = _connections.at(id);
        connection.requests = false;
        goOn(id, connection, resumed);
    }
}

void FlowRule::gone(const Poco::UUID& id, Time now, Ids& resumed)
{
    _now = std::max(_now, now);
    auto it = _connections.find(id);
    if (it == _connections.end())
        return;
    Connection& connection = it->second;
    auto found = _devices.find(connection.device);
    Device& device = found->second;
    // Not resumed: it is gone.
    connection.requests = true;
    leaveLane(device, id, connection, resumed);
    auto held = std::find(device.requestsHeld.begin(), device.requestsHeld.end(), id);
    if (held != device.requestsHeld.end())
        device.requestsHeld.erase(held);
    _connections.erase(it);
    --device.connections;
    forgetIfDone(found);
}

bool FlowRule::isHeld(const Poco::UUID& id) const
{
    auto it = _connections.find(id);
    return it != _connections.end() && isHeld(it->second);
}

bool FlowRule::isHeldForRequests(const Poco::UUID& id) const
{
    auto it = _connections.find(id);
    return it != _connections.end() && it->second.requests;
}

bool FlowRule::anyHeldForRequests(const std::string& device) const
{
    auto it = _devices.find(device);
    return it != _devices.end() && !it->second.requestsHeld.empty();
}

Poco::UUID FlowRule::laneOf(const std::string& device) const
{
    auto it = _devices.find(device);
    return it == _devices.end() ? Poco::UUID::null() : it->second.lane;
}
