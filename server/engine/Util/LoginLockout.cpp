#include "Util/LoginLockout.h"

#include <algorithm>

LoginLockout::Time LoginLockout::wait(const std::string& address, Time now) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _failures.find(address);
    if (it == _failures.end() || now >= it->second.lockedUntil)
        return Time(0);
    return it->second.lockedUntil - now;
}

bool LoginLockout::forget(Failures& failures, Time now)
{
    while (!failures.times.empty() && now - failures.times.front() >= kFailureWindow)
        failures.times.pop_front();
    return failures.times.empty() && failures.lockedUntil <= now;
}

LoginLockout::Time LoginLockout::fail(const std::string& address, Time now)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_failures.size() >= kMaxTracked && _failures.count(address) == 0)
    {
        for (auto it = _failures.begin(); it != _failures.end();)
            it = forget(it->second, now) ? _failures.erase(it) : std::next(it);
        if (_failures.size() >= kMaxTracked)
            _failures.erase(_failures.begin());
    }
    Failures& failures = _failures[address];
    forget(failures, now);
    failures.times.push_back(now);
    const int count = static_cast<int>(failures.times.size());
    if (count < kLockoutAfter)
        return Time(0);
    const int doublings = std::min(count - kLockoutAfter, 6);
    const Time wait = std::min<Time>(kLongestWait, std::chrono::seconds(1 << doublings));
    failures.lockedUntil = std::max(failures.lockedUntil, now + wait);
    return wait;
}

std::size_t LoginLockout::tracked() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _failures.size();
}
