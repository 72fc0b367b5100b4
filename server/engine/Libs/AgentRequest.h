#pragma once

#include <cstddef>
#include <string>

#include <Poco/UUID.h>

// The request every agent and instance operation takes: on whose behalf it runs
// (a client connection, the console's own id, or the null id for the server itself),
// which remote it targets, and the user that authenticated (empty when none).
// A plain copyable value.

// What a request costs its device while it waits to run, said once where it is made
// (ConnectionFlow::costOf) and read by every bound: the memory it holds (its action
// decoded and what carries it) and whether it came in a large frame (past
// FlowRule::kSmallFrameBytes), which makes it its device's lane until it ran. None said:
// the least a request holds, small.
struct RequestCost
{
    // What every request holds besides its texts: the notification, the handler, the
    // request and the queue's node.
    static constexpr std::size_t kOverhead = 512;

    std::size_t bytes = kOverhead;
    bool large = false;
};

struct AgentRequest
{
    AgentRequest() = default;
    AgentRequest(const Poco::UUID& connectionId, const std::string& remoteId)
        : connectionId(connectionId), remoteId(remoteId)
    {
    }
    AgentRequest(const Poco::UUID& connectionId, const std::string& remoteId, const std::string& userName)
        : connectionId(connectionId), remoteId(remoteId), userName(userName)
    {
    }

    Poco::UUID connectionId;
    std::string remoteId;
    std::string userName;
    RequestCost cost;
};
