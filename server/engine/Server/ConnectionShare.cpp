#include "Server/ConnectionShare.h"

Poco::UUID ConnectionShare::enter(const Poco::UUID& id, const std::string& address, Standing* givenStanding)
{
    if (_entries.count(id) != 0)
        return Poco::UUID::null();
    if (!_places.take(address)) {
        FairShare::Yield yield = _places.yieldFor(address);
        // Past its share the newcomer takes from itself, but a connection without
        // authentication of any address goes before its own phone: its own first, then
        // another's, those that sent nothing first; another address's phone never.
        const bool past = yield.from == FairShare::From::Own;
        if (past)
            yield.from = FairShare::From::Anyone;
        const auto level = [past, &address](const auto& entry) {
            const int standing = static_cast<int>(entry.second.standing);
            if (!past)
                return standing;
            const bool own = entry.second.address == address;
            return entry.second.standing == Standing::Authenticated ? 4 : own ? standing : 2 + standing;
        };
        const auto victim = FairShare::giverByLevel(
            yield, _entries.begin(), _entries.end(),
            [past, &address](const auto& entry) {
                return !entry.second.large &&
                       (!past || entry.second.address == address || entry.second.standing != Standing::Authenticated);
            },
            [](const auto& entry) { return entry.second.address; },
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; }, level);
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
