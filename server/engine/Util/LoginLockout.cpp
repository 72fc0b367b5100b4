#include "Util/LoginLockout.h"

#include <algorithm>

LoginLockout::Time LoginLockout::wait(const std::string& address, Time now) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _failures.find(address);
    if (it == _failures.end())
        return roomWait(now);
    if (now >= it->second.lockedUntil)
        return Time(0);
    return it->second.lockedUntil - now;
}

void LoginLockout::dropOld(Failures& failures, Time now)
{
    int old = 0;
    while (old < failures.count && now - failures.times[old] >= kFailureWindow)
        ++old;
    std::copy(failures.times.begin() + old, failures.times.begin() + failures.count, failures.times.begin());
    failures.count -= old;
}

LoginLockout::Time LoginLockout::freeAt(const Failures& failures)
{
    const Time lastLeaves = failures.count == 0 ? Time(0) : failures.times[failures.count - 1] + kFailureWindow;
    return std::max(lastLeaves, failures.lockedUntil);
}

LoginLockout::Time LoginLockout::roomWait(Time now) const
{
    if (_failures.size() < _room)
        return Time(0);
    // A record's time to go only moves later, so the earliest found stands until then:
    // a flood of new addresses on a full table costs one look over it per place freed.
    if (now >= _roomAt)
    {
        _roomAt = Time::max();
        for (const auto& entry : _failures)
            _roomAt = std::min(_roomAt, freeAt(entry.second));
    }
    return _roomAt <= now ? Time(0) : _roomAt - now;
}

LoginLockout::Time LoginLockout::fail(const std::string& address, Time now)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _failures.find(address);
    if (it == _failures.end())
    {
        const Time room = roomWait(now);
        if (room > Time(0))
            return room;
        if (_failures.size() >= _room)
        {
            for (auto old = _failures.begin(); old != _failures.end();)
                old = freeAt(old->second) <= now ? _failures.erase(old) : std::next(old);
        }
        it = _failures.emplace(address, Failures()).first;
        _roomAt = Time(0);
    }
    Failures& failures = it->second;
    dropOld(failures, now);
    if (failures.count == kMostCounted)
    {
        std::copy(failures.times.begin() + 1, failures.times.end(), failures.times.begin());
        --failures.count;
    }
    failures.times[failures.count++] = now;
    if (failures.count < kLockoutAfter)
        return Time(0);
    const int doublings = std::min(failures.count - kLockoutAfter, 6);
    const Time wait = std::min<Time>(kLongestWait, std::chrono::seconds(1 << doublings));
    failures.lockedUntil = std::max(failures.lockedUntil, now + wait);
    return wait;
}

std::size_t LoginLockout::tracked() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _failures.size();
}
