#include "Server/UnauthenticatedBounds.h"

std::string UnauthenticatedBounds::GiveWay::text() const
{
    return "a connection of " + address + " gave way to one from " + peer + " before authentication: " + what +
           ", closed";
}

void UnauthenticatedBounds::release(Entry& entry)
{
    if (entry.placed)
        _places.release(entry.address);
    entry.placed = false;
    _bytes.release(entry.address, entry.bytes);
    entry.bytes = 0;
}

void UnauthenticatedBounds::giveWay(Entries::iterator entry, const std::string& peer, const char* what,
                                    GiveWays& given)
{
    release(entry->second);
    entry->second.gone = true;
    given.push_back(GiveWay{entry->first, entry->second.address, peer, what});
}

UnauthenticatedBounds::GiveWays UnauthenticatedBounds::enter(const Poco::UUID& id, const std::string& address)
{
    GiveWays given;
    auto self = _entries.find(id);
    if (self != _entries.end())
        return given;
    self = _entries.emplace(id, Entry{address, _nextOrder++}).first;
    // Each turn closes one connection holding a place, so this ends.
    while (!_places.take(address)) {
        const FairShare::Yield yield = _places.yieldFor(address);
        const auto victim = FairShare::giverByLevel(
            yield, _entries.begin(), _entries.end(), [](const auto& entry) { return entry.second.placed; },
            [](const auto& entry) { return entry.second.address; },
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; },
            [](const auto& entry) { return entry.second.shook ? 1 : 0; });
        if (victim == _entries.end()) {
            giveWay(self, address, "unauthenticated connections all taken", given);
            return given;
        }
        giveWay(victim, address, "unauthenticated connections all taken", given);
    }
    self->second.placed = true;
    return given;
}

UnauthenticatedBounds::GiveWays UnauthenticatedBounds::hold(const Poco::UUID& id, const std::string& address,
                                                            std::size_t bytes)
{
    GiveWays given;
    auto self = _entries.find(id);
    if (self == _entries.end()) {
        if (bytes == 0)
            return given;
        self = _entries.emplace(id, Entry{address, _nextOrder++}).first;
    }
    Entry& entry = self->second;
    if (entry.gone)
        return given;
    if (bytes <= entry.bytes) {
        _bytes.release(address, entry.bytes - bytes);
        entry.bytes = bytes;
        return given;
    }
    const std::size_t more = bytes - entry.bytes;
    // Each turn closes one connection holding some, so this ends.
    for (;;) {
        FairShare::Yield yield;
        const char* what = "unauthenticated bytes of all addresses taken";
        if (_bytes.heldBy(address) + more > _limits.addressBytes) {
            yield.from = FairShare::From::Own;
            yield.addresses.push_back(address);
            what = "unauthenticated bytes of its address taken";
        } else if (_bytes.take(address, more)) {
            entry.bytes = bytes;
            return given;
        } else {
            yield = _bytes.yieldFor(address, more);
        }
        // What each holds, this one with the bytes it asks for.
        const auto holds = [&self, bytes](const auto& other) {
            return other.first == self->first ? bytes : other.second.bytes;
        };
        const auto victim = FairShare::giver(
            yield, _entries.begin(), _entries.end(),
            [&holds](const auto& other) { return !other.second.gone && holds(other) != 0; },
            [](const auto& other) { return other.second.address; },
            [&holds](const auto& a, const auto& b) {
                return holds(a) > holds(b) || (holds(a) == holds(b) && a.second.order < b.second.order);
            });
        if (victim == _entries.end() || victim == self) {
            giveWay(self, address, what, given);
            return given;
        }
        giveWay(victim, address, what, given);
    }
}

void UnauthenticatedBounds::shookHands(const Poco::UUID& id)
{
    const auto it = _entries.find(id);
    if (it != _entries.end())
        it->second.shook = true;
}

void UnauthenticatedBounds::authenticated(const Poco::UUID& id)
{
    leave(id);
}

void UnauthenticatedBounds::leave(const Poco::UUID& id)
{
    const auto it = _entries.find(id);
    if (it == _entries.end())
        return;
    release(it->second);
    _entries.erase(it);
}

bool UnauthenticatedBounds::gaveWay(const Poco::UUID& id) const
{
    const auto it = _entries.find(id);
    return it != _entries.end() && it->second.gone;
}
