#include "Util/LoginLockout.h"

#include <algorithm>

LoginLockout::Time LoginLockout::wait(const std::string& address, Time now) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _failures.find(address);
    if (it == _failures.end() || freeAt(it->second) <= now)
        return roomWait(address, now);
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

bool LoginLockout::known(const std::string& address, Time now) const
{
    const auto it = _known.find(address);
    return it != _known.end() && now - it->second < kKnownFor;
}

LoginLockout::Time LoginLockout::roomWait(const std::string& address, Time now) const
{
    // The records that hold something: those that can go by `now` are free places.
    std::size_t held = _failures.size();
    for (auto it = _byFreeAt.begin(); it != _byFreeAt.end() && it->first <= now; ++it)
        --held;
    if (held < _room || (held < _room + _knownRoom && known(address, now)))
        return Time(0);
    // A record's time to go is kept in order as it changes, so the first is exact:
    // the wait told is the refusal's.
    for (const auto& entry : _byFreeAt)
        if (entry.first > now)
            return entry.first - now;
    return Time(0);
}

void LoginLockout::dropFree(Time now)
{
    while (!_byFreeAt.empty() && _byFreeAt.begin()->first <= now) {
        const std::string* address = _byFreeAt.begin()->second;
        _byFreeAt.erase(_byFreeAt.begin());
        _failures.erase(*address);
    }
}

LoginLockout::Time LoginLockout::fail(const std::string& address, Time now)
{
    std::lock_guard<std::mutex> lock(_mutex);
    dropFree(now);
    auto it = _failures.find(address);
    if (it == _failures.end())
    {
        const Time room = roomWait(address, now);
        if (room > Time(0))
            return room;
        it = _failures.emplace(address, Failures()).first;
    }
    else
    {
        _byFreeAt.erase({it->second.freeAt, &it->first});
    }
    Failures& failures = it->second;
    dropOld(failures, now);
    if (failures.count == kMostCounted)
    {
        std::copy(failures.times.begin() + 1, failures.times.end(), failures.times.begin());
        --failures.count;
    }
    failures.times[failures.count++] = now;
    Time wait(0);
    if (failures.count >= kLockoutAfter)
    {
        const int doublings = std::min(failures.count - kLockoutAfter, 6);
        wait = std::min<Time>(kLongestWait, std::chrono::seconds(1 << doublings));
        failures.lockedUntil = std::max(failures.lockedUntil, now + wait);
    }
    failures.freeAt = freeAt(failures);
    _byFreeAt.emplace(failures.freeAt, &it->first);
    return wait;
}

void LoginLockout::succeed(const std::string& address, Time now)
{
    if (_knownRoom == 0)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _known.find(address);
    if (it != _known.end())
    {
        _knownByTime.erase({it->second, address});
        it->second = now;
    }
    else
    {
        if (_known.size() >= _knownRoom)
        {
            _known.erase(_knownByTime.begin()->second);
            _knownByTime.erase(_knownByTime.begin());
        }
        _known.emplace(address, now);
    }
    _knownByTime.emplace(now, address);
}

std::size_t LoginLockout::tracked() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _failures.size();
}
