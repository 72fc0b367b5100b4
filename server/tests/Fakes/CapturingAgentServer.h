#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <Poco/UUID.h>

#include "Server/IAgentServer.h"

// An IAgentServer that keeps every packet with the connection it was sent to, for
// tests that install it with Server::setServerOverride. Any thread.
class CapturingAgentServer : public IAgentServer
{
public:
    using Sent = std::pair<Poco::UUID, Packet>;

    void sendFromConnection(const Poco::UUID& connectionId, const Packet& packet) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _sent.emplace_back(connectionId, packet);
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Sent> _sent;
};
