#pragma once

#include <Poco/Notification.h>

#include "Model/Records.h"
#include "Server/AgentRequest.h"

// Agent requests as they travel to the router thread. Each is built once by its
// poster, never changed afterwards, and shared through Poco::AutoPtr, so the poster
// and the router thread may both hold it.

// Asks the router thread for IAgentClient::loadRemote.
class AgentLoadNotification : public Poco::Notification
{
public:
    explicit AgentLoadNotification(const AgentRequest& request) : request(request) {}

    const AgentRequest request;

protected:
    ~AgentLoadNotification() override = default;
};

// Asks the router thread for IAgentClient::stateRemote.
class AgentStateNotification : public Poco::Notification
{
public:
    explicit AgentStateNotification(const AgentRequest& request) : request(request) {}

    const AgentRequest request;

protected:
    ~AgentStateNotification() override = default;
};

// Asks the router thread for IAgentClient::unloadRemote.
class AgentUnloadNotification : public Poco::Notification
{
public:
    explicit AgentUnloadNotification(const AgentRequest& request) : request(request) {}

    const AgentRequest request;

protected:
    ~AgentUnloadNotification() override = default;
};

// Asks the router thread for IAgentClient::runAction.
class AgentActionNotification : public Poco::Notification
{
public:
    AgentActionNotification(const AgentRequest& request, const Action& action) : request(request), action(action) {}

    const AgentRequest request;
    const Action action;

protected:
    ~AgentActionNotification() override = default;
};

// End mark of a worker's queue: the router's, and the agent event loop's.
class StopNotification : public Poco::Notification
{
public:
    StopNotification() = default;

protected:
    ~StopNotification() override = default;
};
