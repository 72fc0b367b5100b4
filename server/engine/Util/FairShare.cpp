#include "Util/FairShare.h"

#include <algorithm>

std::size_t FairShare::heldBy(const std::string& peer) const
{
    const auto it = _held.find(peer);
    return it == _held.end() ? 0 : it->second;
}

bool FairShare::take(const std::string& peer, std::size_t amount)
{
    if (amount > _cap || _total > _cap - amount)
        return false;
    _held[peer] += amount;
    _total += amount;
    return true;
}

void FairShare::release(const std::string& peer, std::size_t amount)
{
    const auto it = _held.find(peer);
    if (it == _held.end())
        return;
    amount = std::min(amount, it->second);
    _total -= amount;
    it->second -= amount;
    if (it->second == 0)
        _held.erase(it);
}

bool FairShare::Yield::gives(const std::string& address) const
{
    return from == From::Anyone || std::binary_search(addresses.begin(), addresses.end(), address);
}

FairShare::Yield FairShare::yieldFor(const std::string& peer, std::size_t amount) const
{
    const std::size_t held = heldBy(peer);
    const std::size_t addresses = _held.size() + (held == 0 ? 1 : 0);
    const std::size_t share = (_cap + addresses - 1) / addresses;
    Yield yield;
    if (held + amount > share)
    {
        if (held > 0)
        {
            yield.from = From::Own;
            yield.addresses.push_back(peer);
        }
        return yield;
    }
    std::size_t most = 0;
    for (const auto& entry : _held)
        most = std::max(most, entry.second);
    if (_margin > 0)
    {
        if (most < held + amount + _margin)
            return yield;
    }
    // Not only one past its share: an address at its share gives way to one holding
    // less, or a newcomer would lose its only connection to those reconnecting in turn.
    else if (most <= held)
    {
        yield.from = From::Anyone;
        return yield;
    }
    yield.from = From::Address;
    for (const auto& entry : _held)  // in the map's order: sorted
        if (entry.second == most)
            yield.addresses.push_back(entry.first);
    return yield;
}
