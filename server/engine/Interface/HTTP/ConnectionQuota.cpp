#include "Interface/HTTP/ConnectionQuota.h"

#include <algorithm>

std::size_t ConnectionQuota::capFor(std::size_t descriptors)
{
    const std::size_t reserved = descriptors - std::min(descriptors, kDescriptorReserve);
    return std::min(kMaxConnections, std::max(descriptors / 2, reserved));
}

ConnectionQuota::Admission ConnectionQuota::admit(const std::string& peer)
{
    return _connections.take(peer) ? Admission::Admitted : Admission::Full;
}

void ConnectionQuota::release(const std::string& peer)
{
    _connections.release(peer);
}
