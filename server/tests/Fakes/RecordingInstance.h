#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Thread.h>
#include <Poco/UUID.h>

#include "Libs/Instance.h"
#include "Model/Records.h"
#include "Remotes/Factory.h"

// What recording instances did, shared by every instance of a RecordingFactory: one
// entry per operation, with the instance, the request, the action name and the name
// of the thread it ran on. An optional hook runs inside every operation (to block,
// throw or call back into the agent).
class InstanceCallLog
{
public:
    struct Call
    {
        Poco::UUID instanceId;
        std::string remoteId;    // the remote the instance was made for
        std::string operation;   // "create", "focus", "blur", "destroy", "action", "callback", "cancel"
        AgentRequest request;
        std::string actionName;  // "action" only
        std::string thread;
    };
    using Hook = std::function<void(const Call&)>;

    void setHook(Hook hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _hook = std::move(hook);
    }

    void record(const Call& call)
    {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            hook = _hook;
        }
        if (hook)
            hook(call);
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.push_back(call);
        _changed.notify_all();
    }

    // Runs in the destructor of every instance (as a library joining its threads would).
    void setReleaseHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _releaseHook = std::move(hook);
    }

    void noteDestroyed()
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            hook = _releaseHook;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(_mutex);
        ++_destroyed;
        _changed.notify_all();
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    // "operation" or "operation:action" per call, in order; of one instance when given.
    std::vector<std::string> operations(const Poco::UUID& instanceId = Poco::UUID::null()) const
    {
        std::vector<std::string> names;
        for (const Call& call : calls())
            if (instanceId.isNull() || call.instanceId == instanceId)
                names.push_back(call.actionName.empty() ? call.operation : call.operation + ":" + call.actionName);
        return names;
    }

    // Instance objects released so far.
    int destroyed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _destroyed;
    }

    // True once at least `count` calls are recorded, false at the deadline.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _calls.size() >= count; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::vector<Call> _calls;
    int _destroyed = 0;
    Hook _hook;
    std::function<void()> _releaseHook;
};

// An instance that records every operation in its log.
class RecordingInstance : public Instance
{
public:
    RecordingInstance(InstanceCallLog& log, const Poco::UUID& id, const std::string& remoteId)
        : _log(log), _id(id), _remoteId(remoteId)
    {
    }
    ~RecordingInstance() override { _log.noteDestroyed(); }

    void create(const AgentRequest& request) override { note("create", request); }
    void focus(const AgentRequest& request) override { note("focus", request); }
    void blur(const AgentRequest& request) override { note("blur", request); }
    void destroy(const AgentRequest& request) override { note("destroy", request); }
    void action(const AgentRequest& request, const Action& action) override
    {
        note("action", request, action.getName());
    }
    void callback(const AgentRequest& request, Poco::SharedPtr<Callback>, Poco::SharedPtr<CallbackArgs>) override
    {
        note("callback", request);
    }
    void cancel(const AgentRequest& request, Poco::SharedPtr<Callback>) override { note("cancel", request); }

private:
    void note(const char* operation, const AgentRequest& request, const std::string& action = std::string())
    {
        Poco::Thread* thread = Poco::Thread::current();
        _log.record({_id, _remoteId, operation, request, action, thread ? thread->getName() : std::string()});
    }

    InstanceCallLog& _log;
    const Poco::UUID _id;
    const std::string _remoteId;
};

// A factory of recording instances; counts what it made.
class RecordingFactory : public Factory
{
public:
    explicit RecordingFactory(InstanceCallLog& log) : _log(log) {}

    Poco::SharedPtr<Instance> create(Server&, const Poco::UUID& instanceId, const std::string& remoteId) override
    {
        ++made;
        return new RecordingInstance(_log, instanceId, remoteId);
    }

    std::atomic<int> made{0};

private:
    InstanceCallLog& _log;
};
