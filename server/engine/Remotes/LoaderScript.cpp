// The script pre-load: the remote's script runs once at load time in a Lua state of
// its own, to detect the remote, take its preload layout and name its actions.
#include "Remotes/Loader.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include <lua.hpp>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaState.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/ScriptGuard.h"
#include "Libs/TextLoader.h"
#include "Libs/ScriptHost.h"
#include "Libs/ScriptLayoutParser.h"
#include "Remotes/LuaFactory.h"
#include "Remotes/LuaLayoutParser.h"
#include "Remotes/Remote.h"

namespace {

// The error value on top of the stack as text; the stack is left as it was.
std::string errorText(lua_State* state)
{
    const int type = lua_type(state, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER)
    {
        return luaToLogText(state, -1);
    }
    return std::string("(error object is a ") + lua_typename(state, type) + " value)";
}

// t[k] of a global table, looked up in protected mode (the table may carry
// metamethods that raise). Pushes the value (nil when the global is not a table).
int getFieldBody(lua_State* state)
{
    lua_getglobal(state, lua_tostring(state, 1));
    if (!lua_istable(state, -1))
    {
        lua_pushnil(state);
        return 1;
    }
    lua_getfield(state, -1, lua_tostring(state, 2));
    return 1;
}

bool getField(lua_State* state, const char* global, const char* field, std::string& error)
{
    lua_pushcfunction(state, getFieldBody);
    lua_pushstring(state, global);
    lua_pushstring(state, field);
    if (ScriptGuard::call(state, 2, 1) != 0)
    {
        error = errorText(state);
        lua_pop(state, 1);
        return false;
    }
    return true;
}

// The server as the pre-load's script sees it. The settings of the remote being loaded
// are its new record's own store, read from its file before the script runs: the
// registry does not hold that record yet (or holds the one it replaces). Everything
// else goes to the server.
class PreloadHost : public ScriptHost
{
public:
    PreloadHost(ScriptHost& host, Remote& remote) : _host(host), _remote(remote) {}

    CallbackSink& callbackSink() override { return _host.callbackSink(); }
    std::string makeExtensionTag() override { return _host.makeExtensionTag(); }
    void queueExtensionRequest(const ExtensionRequest& request) override { _host.queueExtensionRequest(request); }
    ExtensionReplyEvent& extensionReplies() override { return _host.extensionReplies(); }
    Poco::SharedPtr<InputBuilder> inputBuilder() override { return _host.inputBuilder(); }
    IAgentClient& getClient() override { return _host.getClient(); }

    std::string remoteSetting(const std::string& remoteId, const std::string& key,
                              const std::string& defaultValue) override
    {
        if (remoteId != _remote.id)
            return _host.remoteSetting(remoteId, key, defaultValue);
        return _remote.settings.reloadAndGet(settingsFilePath(_remote), key, defaultValue);
    }
    void setRemoteSetting(const std::string& remoteId, const std::string& key, const std::string& value) override
    {
        if (remoteId != _remote.id)
            return _host.setRemoteSetting(remoteId, key, value);
        _remote.settings.setAndSave(key, value, settingsFilePath(_remote));
    }

    std::unique_ptr<ScriptLayoutParser> newLayoutParser(const Poco::Path& folder, lua_State* state) override
    {
        return _host.newLayoutParser(folder, state);
    }

private:
    ScriptHost& _host;
    Remote& _remote;
};

// The pre-load itself, on the thread that runs it; see Loader::preloadScript.
void preload(ScriptHost& server, const ScriptLimits& limits, const Poco::Path& script, Poco::SharedPtr<Remote> remote)
{
    const std::string path = script.toString();
    Poco::Path folder(script.parent());

    // The host outlives the context, and the context the state: module states may
    // still reach both while the state closes.
    PreloadHost host(server, *remote);
    InstanceContextPtr context(new InstanceContext(host, remote->id, Poco::UUID::null(),
                                                   AgentRequest(Poco::UUID::null(), remote->id), script));
    // The guard outlives the state, the run ends before it closes.
    ScriptGuard guard(limits);
    LuaState holder(guard.newState(ScriptGuard::Heap::Malloc));
    lua_State* state = holder.get();
    if (!state)
        throw std::runtime_error("could not load lua file: cannot create a Lua state");
    ScriptGuard::Run run(state);
    // What to say when a step fails: a spent budget is the pre-load's own failure.
    auto fail = [&guard](const std::string& prefix, const std::string& text) {
        if (guard.exceeded())
            throw std::runtime_error("could not preload remote: " + text);
        throw std::runtime_error(prefix + text);
    };

    luaL_openlibs(state);
    setupGlobals(state, &context, folder);
    openLibraries(state);
    addPackagePath(state, folder);
    ScriptGuard::lockDown(state);

    if (loadTextFile(state, path.c_str()) != 0 || ScriptGuard::call(state, 0, LUA_MULTRET) != 0)
        fail("could not load lua file: ", errorText(state));
    remote->factory = new LuaFactory(script);
    lua_settop(state, 0);

    std::string error;
    if (!getField(state, "events", "detect", error))
        fail("could not detect remote: ", error);
    if (!lua_isnil(state, -1))
    {
        if (ScriptGuard::call(state, 0, 1) != 0)
            fail("could not detect remote: ", errorText(state));
        remote->info.setDetected(lua_toboolean(state, -1) != 0);
    }
    lua_settop(state, 0);

    if (!getField(state, "events", "preload", error))
        fail("could not preload remote: ", error);
    if (!lua_isnil(state, -1))
    {
        if (ScriptGuard::call(state, 0, 1) != 0)
            fail("could not preload remote: ", errorText(state));
        if (!lua_isnil(state, -1))
        {
            try
            {
                LuaLayoutParser parser(folder, state);
                parser.parseLayout(remote->layout);
            }
            catch (const Poco::Exception& e)
            {
                throw std::runtime_error("could not preload remote: " + e.displayText());
            }
        }
    }
    lua_settop(state, 0);

    std::vector<Action> actions;
    lua_getglobal(state, "actions");
    if (lua_istable(state, -1))
    {
        lua_pushnil(state);
        while (lua_next(state, -2) != 0)
        {
            if (lua_type(state, -2) == LUA_TSTRING)
            {
                std::size_t length = 0;
                const char* name = lua_tolstring(state, -2, &length);
                actions.push_back(Action().setName(std::string(name, length)));
            }
            lua_pop(state, 1);
        }
    }
    lua_settop(state, 0);
    std::sort(actions.begin(), actions.end(),
              [](const Action& a, const Action& b) { return a.getName() < b.getName(); });
    remote->layout.setActions(actions);
    remote->info.setActions(std::move(actions));
}

} // namespace

void Loader::LoadScope::defer(BoundedPool::CallPtr preload, std::function<void()> rest)
{
    const bool alone = preload != nullptr;
    _queue.push_back(QueuedRest{preload, std::move(rest)});
    // A pre-load that runs long gets the next ones beside it; the rests wait their turn.
    if (alone)
        _loader._preloads.wait(preload, kPreloadAlone);
    collect(false);
}

void Loader::LoadScope::finish()
{
    collect(true);
}

void Loader::LoadScope::collect(bool all)
{
    while (!_queue.empty())
    {
        if (!all && _queue.front().preload &&
            !_loader._preloads.wait(_queue.front().preload, std::chrono::milliseconds(0)))
            return;
        QueuedRest next = std::move(_queue.front());
        _queue.pop_front();
        next.rest();
    }
}

bool Loader::preloadScript(const Poco::Path& script, Poco::SharedPtr<Remote> remote)
{
    if (!Poco::File(script).exists())
        return false;
    finishPreload(startPreload(script, remote));
    return true;
}

BoundedPool::CallPtr Loader::startPreload(const Poco::Path& script, Poco::SharedPtr<Remote> remote)
{
    // Top-level code runs while the server starts, so the whole pre-load is one run
    // of its own budget.
    ScriptLimits limits = ScriptLimits::configured();
    limits.budgetMs = _preloadBudget.totalMilliseconds();
    if (limits.watchLimitMs() <= 0)
    {
        preload(_host, limits, script, remote);
        return nullptr;
    }
    // On a thread of the pool: a finaliser or a C function that computes for ever (where
    // the budget's hook does not reach) fails this remote once its thread has spent the
    // budget and the grace, instead of holding up the caller, the server's start among
    // them; a wait, however long, ends when it ends. The host lives as long as the
    // process does; each pre-load has a state, a guard, a context and a remote of its
    // own, and what they reach of the server (ScriptHost) is for any thread.
    ScriptHost& host = _host;
    return _preloads.start(std::chrono::milliseconds(limits.budgetMs), std::chrono::milliseconds(limits.watchLimitMs()),
                           [&host, limits, script, remote] { preload(host, limits, script, remote); });
}

void Loader::finishPreload(const BoundedPool::CallPtr& call)
{
    if (!call)
        return;
    try
    {
        _preloads.finish(call);
    }
    catch (const Poco::TimeoutException&)
    {
        throw std::runtime_error("could not preload remote: the script ran longer than " +
                                 std::to_string(BoundedPool::limitOf(call).count()) + " ms and is left to itself");
    }
}
