#pragma once

#include <Poco/SharedPtr.h>

#include "Libs/AgentRequest.h"
#include "Libs/Callback.h"

class Action;

// One running instance of a remote. Made by the remote's Factory, held only through
// Poco::SharedPtr<Instance> (by the agent's maps and by every queued handler), and
// called only on the agent's event-loop thread, one operation at a time. No operation
// returns a result; failures are logged by the instance itself.
class Instance
{
public:
    virtual ~Instance() = default;

    virtual void create(const AgentRequest& request) = 0;
    virtual void focus(const AgentRequest& request) = 0;
    virtual void blur(const AgentRequest& request) = 0;
    virtual void destroy(const AgentRequest& request) = 0;
    virtual void action(const AgentRequest& request, const Action& action) = 0;
    virtual void callback(const AgentRequest& request, Poco::SharedPtr<Callback> callback,
                          Poco::SharedPtr<CallbackArgs> args) = 0;
    virtual void cancel(const AgentRequest& request, Poco::SharedPtr<Callback> callback) = 0;

    // The event loop gave up on the thread that runs this instance's operation, which
    // may still run: from now on the instance acts no more (its module calls are
    // refused, and what its modules run on threads of their own ends now). The one
    // operation that comes from another thread (the loop's watchdog), while another
    // operation runs; never with the agent's mutex held. Never throws.
    virtual void abandon() {}
    // Called on the thread the event loop gave up on, once its operation has returned
    // after all: ends on that thread what the instance's modules still hold there (their
    // threads joined, their descriptors closed), as its first refused module call would.
    // Nothing of the instance is released. Never throws.
    virtual void endAbandoned() {}
};
