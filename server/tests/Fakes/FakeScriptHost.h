#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>
#include <Poco/BasicEvent.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/SharedPtr.h>

#include "Libs/Callback.h"
#include "Libs/ExtensionRequest.h"
#include "Libs/LuaCallback.h"
#include "Libs/ScriptHost.h"
#include "Libs/ScriptLayoutParser.h"
#include "Model/Records.h"
#include "Input/InputBuilder.h"
#include "Libs/IAgentClient.h"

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

    // The jobs posted and not yet started (the one running is not counted).
    std::size_t queued()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _jobs.size();
    }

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
    ~QueueingCallbackSink() override { revokeCallbacks(); }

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

// A layout parser for script-layer tests: a table gives a control with its "id"
// and "text" fields; the properties "id" and "text" are applied, others ignored.
class FakeLayoutParser : public ScriptLayoutParser
{
public:
    explicit FakeLayoutParser(lua_State* state) : _state(state) {}

    void parseControl(Control& control) override
    {
        if (!lua_istable(_state, -1)) return;
        for (const char* field : {"id", "text"}) {
            lua_getfield(_state, -1, field);
            if (lua_isstring(_state, -1)) setControlProperty(control, field, lua_tostring(_state, -1));
            lua_pop(_state, 1);
        }
    }

    void setControlProperty(Control& control, const std::string& name, const std::string& value) override
    {
        if (name == "id") control.setID(value);
        if (name == "text") control.setText(value);
    }

private:
    lua_State* _state;
};

// The server as the script layer sees it, with callbacks queued on a test loop. The
// input back end, the agent client and the settings are the test's to set; the
// settings live in a map keyed "remote/key". Its extension hub records queued
// requests (dropped while disabled) and posts results straight to the reply event;
// tags count up ("tag-1", ...). Used on one test thread at a time.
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
    void postExtensionResult(const std::string& tag, const std::string& data, const std::string& error = "")
    {
        if (!extensionEnabled) return;
        ExtensionCallbackArgs args{tag, data, error};
        _replies.notify(this, args);
    }

    bool extensionEnabled = true;
    std::vector<ExtensionRequest> extensionRequests;

    // `started` false: the server is stopped (inputBuilder throws the null pointer).
    void setInput(Poco::SharedPtr<InputBuilder> builder, bool started = true)
    {
        _builder = builder;
        _started = started;
    }
    Poco::SharedPtr<InputBuilder> inputBuilder() override
    {
        if (!_started) throw Poco::NullPointerException();
        return _builder;
    }

    // The caller keeps `client`, which must outlive its use.
    void setClient(IAgentClient* client) { _client = client; }
    IAgentClient& getClient() override
    {
        if (!_client) throw Poco::NullPointerException("no agent client");
        return *_client;
    }

    std::map<std::string, std::string> settings;
    std::string remoteSetting(const std::string& remoteId, const std::string& key,
                              const std::string& defaultValue) override
    {
        auto it = settings.find(remoteId + "/" + key);
        return it == settings.end() ? defaultValue : it->second;
    }
    void setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value) override
    {
        settings[remoteId + "/" + key] = value;
    }

    std::unique_ptr<ScriptLayoutParser> newLayoutParser(const Poco::Path&, lua_State* state) override
    {
        return std::make_unique<FakeLayoutParser>(state);
    }

private:
    CallbackSink& _sink;
    Poco::SharedPtr<InputBuilder> _builder;
    bool _started = false;
    IAgentClient* _client = nullptr;
    ExtensionReplyEvent _replies;
    int _tags = 0;
};
