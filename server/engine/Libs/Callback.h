#pragma once

#include <memory>
#include <mutex>

#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

class Callback;
class CallbackSink;

// Base of the values handed to a fired callback (an HTTP reply, socket data ...).
// Held by Poco::SharedPtr; an empty pointer means the callback gets no values.
class CallbackArgs
{
public:
    virtual ~CallbackArgs() = default;
};

// What a Callback holds of its sink: the sink while it lives. Library threads (HTTP
// tasks left to a reaper, socket workers) may outlive the agent; a fire reaches the
// sink only under _mutex and only until the sink revoked the link, so a late fire
// does nothing. Lock order: _mutex, then the sink's own locks.
class CallbackSinkLink
{
public:
    explicit CallbackSinkLink(CallbackSink* sink) : _sink(sink) {}

    // Runs `use` with the sink under _mutex; false (nothing run) once revoked.
    template <class Use>
    bool with(Use use)
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        if (!_sink) return false;
        use(*_sink);
        return true;
    }

    // Waits for a fire in progress, then makes every later one a no-op.
    void revoke()
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _sink = nullptr;
    }

private:
    std::recursive_mutex _mutex;  // recursive: a sink may fire again while queueing
    CallbackSink* _sink;          // guarded by _mutex; not owned
};

// What a Callback fires through: the server's own in-process agent, which looks the
// instance up and queues the call on its event loop. Any thread may call it.
// An implementation calls revokeCallbacks first in its destructor (the base calls it
// again, too late for a fire that is already running into the derived part).
class CallbackSink
{
public:
    CallbackSink() : _link(std::make_shared<CallbackSinkLink>(this)) {}
    virtual ~CallbackSink() { revokeCallbacks(); }
    CallbackSink(const CallbackSink&) = delete;
    CallbackSink& operator=(const CallbackSink&) = delete;

    // Queue a fire (cancel) handler for the callback's instance; nothing when the
    // instance is gone. Throw Poco::NullPointerException for an empty callback.
    virtual void fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args) = 0;
    virtual void cancelCallback(Poco::SharedPtr<Callback> callback) = 0;

    // The handle that callbacks made for this sink keep.
    const std::shared_ptr<CallbackSinkLink>& link() const { return _link; }

protected:
    // Waits for fires and cancels in progress; later ones do nothing. Idempotent.
    void revokeCallbacks() { _link->revoke(); }

private:
    std::shared_ptr<CallbackSinkLink> _link;
};

// The handle a library keeps for a script function it will have called later: the
// link to the agent that queues the call and the id of the instance whose script made
// it. Never changed after construction; read from any thread.
class Callback
{
public:
    // `agent` may be null: the callback then never fires.
    Callback(CallbackSink* agent, const Poco::UUID& instanceId)
        : _link(agent ? agent->link() : nullptr), _instanceId(instanceId)
    {
    }
    virtual ~Callback() = default;

    const Poco::UUID& instanceId() const { return _instanceId; }

    // Entry points of the libraries, callable from any thread; an empty callback, or
    // one whose sink has gone, does nothing.
    static void fire(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args);
    static void cancel(Poco::SharedPtr<Callback> callback);

private:
    std::shared_ptr<CallbackSinkLink> _link;
    Poco::UUID _instanceId;
};
