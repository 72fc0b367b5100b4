#include "Interface/HTTP/FairShare.h"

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
            yield.address = peer;
        }
        return yield;
    }
    const auto most = std::max_element(_held.begin(), _held.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != _held.end() && most->second > share)
    {
        yield.from = From::Address;
        yield.address = most->first;
    }
    else
    {
        yield.from = From::Anyone;
    }
    return yield;
}
