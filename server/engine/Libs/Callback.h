#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

class Callback;

// Base of the values handed to a fired callback (an HTTP reply, socket data ...).
// Held by Poco::SharedPtr; an empty pointer means the callback gets no values.
class CallbackArgs
{
public:
    virtual ~CallbackArgs() = default;
};

// What a Callback fires through: the server's own in-process agent, which looks the
// instance up and queues the call on its event loop. Any thread may call it.
class CallbackSink
{
public:
    virtual ~CallbackSink() = default;

    // Queue a fire (cancel) handler for the callback's instance; nothing when the
    // instance is gone. Throw Poco::NullPointerException for an empty callback.
    virtual void fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args) = 0;
    virtual void cancelCallback(Poco::SharedPtr<Callback> callback) = 0;
};

// The handle a library keeps for a script function it will have called later: the
// agent that queues the call and the id of the instance whose script made it.
// Never changed after construction; read from any thread.
class Callback
{
public:
    Callback(CallbackSink* agent, const Poco::UUID& instanceId) : _agent(agent), _instanceId(instanceId) {}
    virtual ~Callback() = default;

    CallbackSink* agent() const { return _agent; }
    const Poco::UUID& instanceId() const { return _instanceId; }

    // Entry points of the libraries, callable from any thread; an empty callback does nothing.
    static void fire(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args);
    static void cancel(Poco::SharedPtr<Callback> callback);

private:
    CallbackSink* _agent;  // not owned
    Poco::UUID _instanceId;
};
