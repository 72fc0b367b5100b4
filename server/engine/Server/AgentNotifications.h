#pragma once

#include <Poco/Notification.h>

#include "Model/Records.h"
#include "Server/AgentRequest.h"
#include "Server/ConnectionFlow.h"

// Agent requests as they travel to the router thread. Each is built once by its
// poster, never changed afterwards but for its ticket, and shared through
// Poco::AutoPtr, so the poster and the router thread may both hold it.

// What every agent request carries: the request, and from its post until the router
// has handed it to the agent, its bytes charged to its connection's device.
class AgentRequestNotification : public Poco::Notification
{
public:
    explicit AgentRequestNotification(const AgentRequest& request) : request(request) {}

    const AgentRequest request;
    FlowTicket ticket;  // set by Router::post, released by the router thread

protected:
    ~AgentRequestNotification() override = default;
};

// Asks the router thread for IAgentClient::loadRemote.
class AgentLoadNotification : public AgentRequestNotification
{
public:
    explicit AgentLoadNotification(const AgentRequest& request) : AgentRequestNotification(request) {}

protected:
    ~AgentLoadNotification() override = default;
};

// Asks the router thread for IAgentClient::stateRemote.
class AgentStateNotification : public AgentRequestNotification
{
public:
    explicit AgentStateNotification(const AgentRequest& request) : AgentRequestNotification(request) {}

protected:
    ~AgentStateNotification() override = default;
};

// Asks the router thread for IAgentClient::unloadRemote.
class AgentUnloadNotification : public AgentRequestNotification
{
public:
    explicit AgentUnloadNotification(const AgentRequest& request) : AgentRequestNotification(request) {}

protected:
    ~AgentUnloadNotification() override = default;
};

// Asks the router thread for IAgentClient::runAction.
class AgentActionNotification : public AgentRequestNotification
{
public:
    AgentActionNotification(const AgentRequest& request, const Action& action)
        : AgentRequestNotification(request), action(action)
    {
    }

    const Action action;

protected:
    ~AgentActionNotification() override = default;
};
