#include "Server/ConnectionShare.h"

Poco::UUID ConnectionShare::enter(const Poco::UUID& id, const std::string& address, Standing* givenStanding)
{
    if (_entries.count(id) != 0)
        return Poco::UUID::null();
    if (!_places.take(address)) {
        const auto victim = FairShare::giverByLevel(
            _places.yieldFor(address), _entries.begin(), _entries.end(),
            [](const auto& entry) { return !entry.second.large; }, [](const auto& entry) { return entry.second.address; },
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; },
            [](const auto& entry) { return entry.second.standing; });
        if (victim == _entries.end())
            return id;
        const Poco::UUID gone = victim->first;
        if (givenStanding != nullptr)
            *givenStanding = victim->second.standing;
        _places.release(victim->second.address);
        _entries.erase(victim);
        _places.take(address);
        _entries.emplace(id, Entry{address, _nextOrder++});
        return gone;
    }
    _entries.emplace(id, Entry{address, _nextOrder++});
    return Poco::UUID::null();
}

void ConnectionShare::setStanding(const Poco::UUID& id, Standing standing)
{
    const auto it = _entries.find(id);
    if (it != _entries.end())
        it->second.standing = standing;
}

void ConnectionShare::setLarge(const Poco::UUID& id, bool large)
{
    const auto it = _entries.find(id);
    if (it != _entries.end())
        it->second.large = large;
}

void ConnectionShare::leave(const Poco::UUID& id)
{
    const auto it = _entries.find(id);
    if (it == _entries.end())
        return;
    _places.release(it->second.address);
    _entries.erase(it);
}
