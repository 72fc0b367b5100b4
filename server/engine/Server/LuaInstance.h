#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <lua.hpp>
#include <Poco/Path.h>
#include <Poco/UUID.h>

#include "Libs/InstanceContext.h"
#include "Libs/Instance.h"
#include "Remotes/Remote.h"

namespace Poco { class Logger; }
class ScriptGuard;
class Server;

// The running form of one remote with a script: one Lua state holding the script,
// the built-in modules and the script environment, and the InstanceContext through
// which the modules reach the server. Constructed on any thread (it builds nothing
// then); every operation runs on the agent's event-loop thread, one at a time, but
// abandon, which comes from the thread that gave up on it: _abandonMutex keeps the
// guard and the context alive under abandon. create comes once, destroy last. Every script error is logged on
// "LuaInstance" with its operation's prefix and never raised; the Lua stack is left
// at the height it had. Each operation is one run of the state's ScriptGuard: its
// script calls share one budget of run time.
class LuaInstance : public Instance
{
public:
    LuaInstance(Server& server, const Poco::UUID& instanceId, const std::string& remoteId,
                const Poco::Path& scriptPath);
    // Releases the context and closes a state that destroy never closed (an instance
    // dropped without its destroy event). Any thread, once nothing else uses it.
    ~LuaInstance() override;
    LuaInstance(const LuaInstance&) = delete;
    LuaInstance& operator=(const LuaInstance&) = delete;

    // Builds the state, the context and the environment, runs the script and the
    // events preload and create. Throws Poco::SystemException when the registry no
    // longer holds the remote.
    void create(const AgentRequest& request) override;
    // Record the request as the current one and call events.focus / events.blur.
    // Throw Poco::NullPointerException without a context.
    void focus(const AgentRequest& request) override;
    void blur(const AgentRequest& request) override;
    // Calls events.destroy while the modules still work, then releases the context
    // (tearing the module states down) and closes the state. Throws
    // Poco::NullPointerException without a context.
    void destroy(const AgentRequest& request) override;
    // events.preaction, then actions.<name> or else events.action, then
    // events.postaction. Throws Poco::NullPointerException without a context.
    void action(const AgentRequest& request, const Action& action) override;
    // Call (release) the LuaCallback's function; other callbacks are logged and ignored.
    void callback(const AgentRequest& request, Poco::SharedPtr<Callback> callback,
                  Poco::SharedPtr<CallbackArgs> args) override;
    void cancel(const AgentRequest& request, Poco::SharedPtr<Callback> callback) override;
    // Marks the state's guard as given up on, so that every later module call of the
    // script is refused, and ends what its modules run on threads of their own
    // (Libs::abandon): the timers stop, the sockets' peers see the end, the http requests
    // in flight are cancelled, while the instance's thread may still be stuck in a call.
    // Touches nothing of the Lua state and waits for no thread. Any thread, never with
    // the agent's mutex held (ending a timer queues its cancel through the agent).
    void abandon() override;
    // On the given-up thread, once its operation has returned: joins the threads and
    // closes the descriptors of the state's timers and sockets (endGivenUpModules).
    void endAbandoned() override;

    // The state while running, else null (tests).
    lua_State* state() const { return _state; }

private:
    // Calls `events.<name>` without arguments, protected; a failure is logged as
    // `prefix` and the error text.
    void callEvent(const char* name, int results, const char* prefix);
    bool callActionEvent(const char* event, const Action& action);
    bool runActionFunction(const Action& action);
    bool runActionEvent(const Action& action);
    // Pushes the action's name and its values in table form; false when they did not fit.
    bool pushNameAndTable(const Action& action);
    // Releases the context, then closes the state.
    void close();
    InstanceContext& requireContext();

    Poco::Logger& _logger;
    Server& _server;
    const Poco::UUID _instanceId;
    const std::string _remoteId;
    ConstRemotePtr _remote;  // kept alive while the instance lives, also across a reload
    // Watches every script call of the state and counts its heap; outlives the state.
    // Replaced (create) and released (close) under _abandonMutex, read without it on
    // the event-loop thread.
    std::unique_ptr<ScriptGuard> _guard;
    lua_State* _state = nullptr;
    const Poco::Path _scriptPath;
    // The global "context" holds this member's address, so modules always see the
    // instance's present context. Written like _guard.
    InstanceContextPtr _context;
    std::mutex _abandonMutex;
};
