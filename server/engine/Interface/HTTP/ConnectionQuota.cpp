#include "Interface/HTTP/ConnectionQuota.h"

#include <algorithm>

std::size_t ConnectionQuota::capFor(std::size_t descriptors)
{
    const std::size_t reserved = descriptors - std::min(descriptors, kDescriptorReserve);
    return std::min(kMaxConnections, std::max(descriptors / 2, reserved));
}

ConnectionQuota::Admission ConnectionQuota::admit(const std::string& peer)
{
    const auto it = _perAddress.find(peer);
    const std::size_t held = it == _perAddress.end() ? 0 : it->second;
    if (held >= kMaxPerAddress)
        return Admission::AddressFull;
    if (_open >= _cap)
        return Admission::Full;
    ++_perAddress[peer];
    ++_open;
    return Admission::Admitted;
}

void ConnectionQuota::release(const std::string& peer)
{
    decrement(_perAddress, peer);
    --_open;
}

std::string ConnectionQuota::evictionFor(const std::string& peer) const
{
    const auto own = _perAddress.find(peer);
    const std::size_t held = own == _perAddress.end() ? 0 : own->second;
    const std::size_t addresses = _perAddress.size() + (held == 0 ? 1 : 0);
    if (held >= _cap / addresses)
        return std::string();
    const auto most = std::max_element(_perAddress.begin(), _perAddress.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // Taking from an address that holds hardly more would only trade places.
    if (most == _perAddress.end() || most->second <= held + 1)
        return std::string();
    return most->first;
}

bool ConnectionQuota::takeLarge(const std::string& peer)
{
    const auto it = _largePerAddress.find(peer);
    if ((it != _largePerAddress.end() && it->second >= kMaxLargePerAddress) || _large >= kMaxLarge)
        return false;
    ++_largePerAddress[peer];
    ++_large;
    return true;
}

void ConnectionQuota::releaseLarge(const std::string& peer)
{
    decrement(_largePerAddress, peer);
    --_large;
}

void ConnectionQuota::decrement(std::map<std::string, std::size_t>& counts, const std::string& peer)
{
    const auto it = counts.find(peer);
    if (it != counts.end() && --it->second == 0)
        counts.erase(it);
}
