#include "Interface/HTTP/HTTPAdmission.h"

#include <sys/socket.h>

namespace {

const std::string& peerOf(const HTTPAdmission::Reading::value_type& entry)
{
    return entry.second->peer;
}

} // namespace

GateConnectionPtr HTTPAdmission::connectionGivingWay(const FairShare::Yield& yield, const Reading& reading)
{
    // Bytes still on its socket are a request too: accepted in the same round as the
    // newcomer, a client's first connection may have sent its whole request unread.
    const auto idlest = FairShare::giver(
        yield, reading.begin(), reading.end(), [](const auto& entry) { return entry.second->heldBody == 0; }, peerOf,
        [](const auto& a, const auto& b) {
            return a.second->readAhead().lastActive() < b.second->readAhead().lastActive();
        },
        [](const auto& entry) { return bytesWaiting(entry.first); });
    return idlest == reading.end() ? nullptr : idlest->second;
}

GateConnectionPtr HTTPAdmission::bodyGivingWay(const FairShare::Yield& yield, const Reading& reading)
{
    if (yield.from != FairShare::From::Address)
        return nullptr;
    // A body the gate reads has its pace's deadline as its connection's.
    const auto behind = FairShare::giver(
        yield, reading.begin(), reading.end(), [](const auto& entry) { return entry.second->heldBody > 0; }, peerOf,
        [](const auto& a, const auto& b) { return a.second->deadline < b.second->deadline; });
    return behind == reading.end() ? nullptr : behind->second;
}

GateConnectionPtr HTTPAdmission::largeGivingWay(const FairShare::Yield& yield, const Serving& serving)
{
    if (yield.from != FairShare::From::Address)
        return nullptr;
    const auto behind = FairShare::giver(
        yield, serving.begin(), serving.end(), [](const GateConnectionPtr& c) { return c->large; },
        [](const GateConnectionPtr& c) -> const std::string& { return c->peer; },
        [](const GateConnectionPtr& a, const GateConnectionPtr& b) {
            return a->readAhead().paceDeadline() < b->readAhead().paceDeadline();
        });
    return behind == serving.end() ? nullptr : *behind;
}

bool HTTPAdmission::bytesWaiting(int fd)
{
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}
