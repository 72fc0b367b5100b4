#pragma once

#include <Poco/SharedPtr.h>

#include "Libs/AgentRequest.h"
#include "Libs/Callback.h"
#include "Libs/Instance.h"
#include "Model/Records.h"
#include "Server/ConnectionFlow.h"

// One queued call of one Instance operation. Built by the Agent on any thread,
// run once by the EventLoop on its own thread, never changed in between. Its own
// reference keeps the instance alive while it waits in the queue.
class EventHandler
{
public:
    EventHandler(const Poco::SharedPtr<Instance>& instance, const AgentRequest& request)
        : _instance(instance), _request(request)
    {
    }
    virtual ~EventHandler() = default;
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Calls the operation on the instance. Throws Poco::NullPointerException when the
    // handler holds no instance; what the instance throws passes. Event-loop thread only.
    virtual void handle() = 0;

    const Poco::SharedPtr<Instance>& instance() const { return _instance; }
    // With what it costs its device while queued (its request's cost).
    const AgentRequest& request() const { return _request; }

protected:
    // The instance, or Poco::NullPointerException.
    Instance& target();

private:
    Poco::SharedPtr<Instance> _instance;
    const AgentRequest _request;
};

// Instance::create: loading a remote into a new instance.
class AgentCreateHandler : public EventHandler
{
public:
    using EventHandler::EventHandler;
    void handle() override;
};

// Instance::focus: the client's state request.
class AgentFocusHandler : public EventHandler
{
public:
    using EventHandler::EventHandler;
    void handle() override;
};

// Instance::blur: an unload request, or the first step of stopping an instance.
class AgentBlurHandler : public EventHandler
{
public:
    using EventHandler::EventHandler;
    void handle() override;
};

// Instance::destroy: the last operation a stopped instance receives.
class AgentDestroyHandler : public EventHandler
{
public:
    using EventHandler::EventHandler;
    void handle() override;
};

// Instance::action with its own copy of the action.
class AgentRunHandler : public EventHandler
{
public:
    AgentRunHandler(const Poco::SharedPtr<Instance>& instance, const AgentRequest& request, const Action& action)
        : EventHandler(instance, request), _action(action)
    {
    }
    void handle() override;

    const Action& action() const { return _action; }

private:
    const Action _action;
};

// Instance::callback: a callback fired on a library's thread.
class AgentFireHandler : public EventHandler
{
public:
    AgentFireHandler(const Poco::SharedPtr<Instance>& instance, const AgentRequest& request,
                     const Poco::SharedPtr<Callback>& callback, const Poco::SharedPtr<CallbackArgs>& args)
        : EventHandler(instance, request), _callback(callback), _args(args)
    {
    }
    void handle() override;

private:
    Poco::SharedPtr<Callback> _callback;
    Poco::SharedPtr<CallbackArgs> _args;
};

// Instance::cancel: a callback its library lets go of.
class AgentCancelHandler : public EventHandler
{
public:
    AgentCancelHandler(const Poco::SharedPtr<Instance>& instance, const AgentRequest& request,
                       const Poco::SharedPtr<Callback>& callback)
        : EventHandler(instance, request), _callback(callback)
    {
    }
    void handle() override;

private:
    Poco::SharedPtr<Callback> _callback;
};
