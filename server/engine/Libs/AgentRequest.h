#pragma once

#include <string>

#include <Poco/UUID.h>

// The request every agent and instance operation takes: on whose behalf it runs
// (a client connection, the console's own id, or the null id for the server itself),
// which remote it targets, and the user that authenticated (empty when none).
// A plain copyable value.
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
};
