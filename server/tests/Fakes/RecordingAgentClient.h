#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Libs/IAgentClient.h"

// An IAgentClient that records every call, for tests that install it with
// Server::setClientOverride. Calls may arrive on any thread; waitFor polls the record
// against a deadline. An optional hook runs inside every call (before it is recorded),
// to block, throw or look at the server at that moment.
class RecordingAgentClient : public IAgentClient
{
public:
    struct Call
    {
        std::string operation;  // "load", "unload", "action", "state", "update", "stopSession", "stopRemote", "stopAll"
        AgentRequest request;
        Action action;
        Layout layout;
        std::string remoteId;
    };

    using Hook = std::function<void(const Call&)>;

    void setHook(Hook hook)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _hook = std::move(hook);
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    std::vector<std::string> operations() const
    {
        std::vector<std::string> names;
        for (const Call& call : calls())
            names.push_back(call.operation);
        return names;
    }

    // True once at least `count` calls are recorded, false at the deadline.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _calls.size() >= count; });
    }

    void loadRemote(const AgentRequest& request) override { record({"load", request, {}, {}, {}}); }
    void unloadRemote(const AgentRequest& request) override { record({"unload", request, {}, {}, {}}); }
    void runAction(const AgentRequest& request, const Action& action) override
    {
        record({"action", request, action, {}, {}});
    }
    void stateRemote(const AgentRequest& request) override { record({"state", request, {}, {}, {}}); }
    void sendUpdate(const AgentRequest& request, const Layout& layout) override
    {
        record({"update", request, {}, layout, {}});
    }
    void stopSession(const AgentRequest& request) override { record({"stopSession", request, {}, {}, {}}); }
    void stopRemote(const std::string& remoteId) override { record({"stopRemote", {}, {}, {}, remoteId}); }
    void stopAll() override { record({"stopAll", {}, {}, {}, {}}); }

private:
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

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    Hook _hook;                // guarded by _mutex
    std::vector<Call> _calls;  // guarded by _mutex
};
