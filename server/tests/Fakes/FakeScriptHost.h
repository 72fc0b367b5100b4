#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>
#include <Poco/BasicEvent.h>
#include <Poco/Logger.h>
#include <Poco/SharedPtr.h>

#include "Libs/Callback.h"
#include "Libs/ExtensionRequest.h"
#include "Libs/LuaCallback.h"
#include "Libs/ScriptHost.h"

// A stand-in for the agent's event loop in script-layer tests: one thread runs the
// queued jobs one at a time, in the order posted.
class TestEventLoop
{
public:
    TestEventLoop() : _thread([this] { run(); }) {}
    ~TestEventLoop()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    TestEventLoop(const TestEventLoop&) = delete;
    TestEventLoop& operator=(const TestEventLoop&) = delete;

    void post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _jobs.push_back(std::move(job));
        }
        _wake.notify_all();
    }

    // Waits until every job posted so far has run.
    void drain()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _idle.wait(lock, [this] { return _jobs.empty() && !_busy; });
    }

    std::thread::id threadId() const { return _thread.get_id(); }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_jobs.empty()) return;
            std::function<void()> job = std::move(_jobs.front());
            _jobs.pop_front();
            _busy = true;
            lock.unlock();
            job();
            lock.lock();
            _busy = false;
            if (_jobs.empty()) _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;  // guarded by _mutex
    bool _busy = false;                       // guarded by _mutex
    bool _stopping = false;                   // guarded by _mutex
    std::thread _thread;
};

// The fire path of the agent, reduced to one Lua state: a fire or cancel from any
// thread queues the LuaCallback's call or cancel on the test event loop.
class QueueingCallbackSink : public CallbackSink
{
public:
    explicit QueueingCallbackSink(TestEventLoop& loop) : _loop(loop) {}

    // The state the callbacks run in; set before anything fires.
    void setState(lua_State* state) { _state = state; }

    void fireCallback(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args) override
    {
        _loop.post([this, callback, args]() mutable {
            if (LuaCallback* lua = dynamic_cast<LuaCallback*>(callback.get()))
                lua->call(_state, args.get(), Poco::Logger::get("LuaInstance"));
        });
    }

    void cancelCallback(Poco::SharedPtr<Callback> callback) override
    {
        _loop.post([this, callback]() mutable {
            if (LuaCallback* lua = dynamic_cast<LuaCallback*>(callback.get())) lua->cancel(_state);
        });
    }

private:
    TestEventLoop& _loop;
    lua_State* _state = nullptr;
};

// The server as the script layer sees it, with callbacks queued on a test loop. Its
// extension hub records queued requests (dropped while disabled) and posts results
// straight to the reply event; tags count up ("tag-1", ...). Used from one thread.
class FakeScriptHost : public ScriptHost
{
public:
    explicit FakeScriptHost(CallbackSink& sink) : _sink(sink) {}

    CallbackSink& callbackSink() override { return _sink; }

    std::string makeExtensionTag() override { return "tag-" + std::to_string(++_tags); }
    void queueExtensionRequest(const ExtensionRequest& request) override
    {
        if (extensionEnabled) extensionRequests.push_back(request);
    }
    ExtensionReplyEvent& extensionReplies() override { return _replies; }

    // Offers a result to every subscribed state, as the hub does for an enabled server.
    void postExtensionResult(const std::string& tag, const std::string& data)
    {
        if (!extensionEnabled) return;
        ExtensionCallbackArgs args{tag, data};
        _replies.notify(this, args);
    }

    bool extensionEnabled = true;
    std::vector<ExtensionRequest> extensionRequests;

private:
    CallbackSink& _sink;
    ExtensionReplyEvent _replies;
    int _tags = 0;
};
