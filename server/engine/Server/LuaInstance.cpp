#include "Server/LuaInstance.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "App/LogText.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/ScriptGuard.h"
#include "Libs/TextLoader.h"
#include "Remotes/Remotes.h"
#include "Server/Server.h"
#include "Util/PeerText.h"

namespace {

const char* const kInputRemote = "Core.Input";

// t[k] for (t, k): the look-up of a value that may raise (a metatable, or a value
// that cannot be indexed), run inside a protected call.
int indexValue(lua_State* state)
{
    lua_gettable(state, 1);
    return 1;
}

// Pushes the value at `index` indexed by `key`. A plain table (no metatable) is read
// raw, which cannot fail; anything else is indexed inside a protected call, so a
// script that set `events` or `actions` to a number fails like a handler does. False,
// with the error value pushed in place of the result, when that look-up raised.
bool pushField(lua_State* state, int index, const char* key, size_t length)
{
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(state) + index + 1;
    if (lua_type(state, index) == LUA_TTABLE) {
        if (!lua_getmetatable(state, index)) {
            lua_pushlstring(state, key, length);
            lua_rawget(state, index);
            return true;
        }
        lua_pop(state, 1);
    }
    lua_pushcfunction(state, indexValue);
    lua_pushvalue(state, index);
    lua_pushlstring(state, key, length);
    return ScriptGuard::call(state, 2, 1) == 0;
}

enum class Lookup
{
    Absent,  // the table or its field is nil
    Found,   // the handler is on the stack top
    Failed   // the error value is on the stack top
};

// Looks `table.field` up among the globals; leaves what it found (or the error) on top.
Lookup findHandler(lua_State* state, const char* table, size_t tableLength, const std::string& field)
{
    if (!pushField(state, LUA_GLOBALSINDEX, table, tableLength))
        return Lookup::Failed;
    if (lua_isnil(state, -1))
        return Lookup::Absent;
    if (!pushField(state, -1, field.data(), field.size()))
        return Lookup::Failed;
    return lua_isnil(state, -1) ? Lookup::Absent : Lookup::Found;
}

Lookup findEvent(lua_State* state, const std::string& event)
{
    return findHandler(state, "events", 6, event);
}

// The error value on the stack top as text: a string, or a number converted; any
// other value gives the empty text.
std::string errorText(lua_State* state)
{
    size_t length = 0;
    const char* text = lua_isstring(state, -1) ? lua_tolstring(state, -1, &length) : nullptr;
    return text ? cutLogText(text, length, kMaxScriptLogText) : std::string();
}

std::string actionLines(const Action& action, const char* nameLabel)
{
    // The target and the name are the phone's: shown clean.
    return "   target: " + shownText(action.getTarget()) + "\n   " + nameLabel + ": " + shownText(action.getName()) + "\n";
}

}  // namespace

LuaInstance::LuaInstance(Server& server, const Poco::UUID& instanceId, const std::string& remoteId,
                         const Poco::Path& scriptPath)
    : _logger(Poco::Logger::get("LuaInstance")),
      _server(server),
      _instanceId(instanceId),
      _remoteId(remoteId),
      _scriptPath(scriptPath)
{
}

LuaInstance::~LuaInstance()
{
    close();
}

void LuaInstance::close()
{
    // The script's destroy handler first, then the module states, then the Lua state.
    // The states end outside the lock: an abandon that comes meanwhile finds none.
    InstanceContextPtr context;
    {
        std::lock_guard<std::mutex> lock(_abandonMutex);
        context.swap(_context);
    }
    context = nullptr;
    if (_state) {
        ScriptGuard::close(_state);
        _state = nullptr;
    }
}

InstanceContext& LuaInstance::requireContext()
{
    if (_context.isNull())
        throw Poco::NullPointerException("instance not running: " + _remoteId);
    return *_context;
}

void LuaInstance::create(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("creating: %s", _remoteId));
    _remote = _server.remotes().find(_remoteId);
    if (_remote.isNull()) {
        const std::string text = "could not get remote: " + _remoteId;
        _logger.error(text);
        throw Poco::SystemException(text);
    }
    close();
    std::unique_ptr<ScriptGuard> guard = std::make_unique<ScriptGuard>(ScriptLimits::configured());
    {
        std::lock_guard<std::mutex> lock(_abandonMutex);
        _guard.swap(guard);
    }
    guard.reset();
    _state = _guard->newState();
    if (!_state)
        throw Poco::OutOfMemoryException("could not create Lua state: " + _remoteId);
    ScriptGuard::Run run(_state);
    InstanceContextPtr context = new InstanceContext(_server, _remoteId, _instanceId, request, _scriptPath);
    {
        std::lock_guard<std::mutex> lock(_abandonMutex);
        _context = context;
    }
    const Poco::Path folder = _scriptPath.parent();
    luaL_openlibs(_state);
    setupGlobals(_state, &_context, folder);
    openLibraries(_state);
    addPackagePath(_state, folder);
    ScriptGuard::lockDown(_state);

    const int top = lua_gettop(_state);
    if (loadTextFile(_state, _scriptPath.toString().c_str()) != 0 ||
        ScriptGuard::call(_state, 0, LUA_MULTRET) != 0) {
        _logger.error("could not load remote: " + errorText(_state));
        lua_settop(_state, top);
        return;
    }
    lua_settop(_state, top);
    callEvent("preload", 1, "could not preload remote: ");
    callEvent("create", 0, "could not execute create: ");
}

void LuaInstance::abandon()
{
    std::lock_guard<std::mutex> lock(_abandonMutex);
    if (_guard)
        _guard->giveUp();
    if (!_context.isNull())
        _context->libs().abandon();
}

void LuaInstance::endAbandoned()
{
    if (_state != nullptr && ScriptGuard::givenUp(_state))
        endGivenUpModules(_state);
}

void LuaInstance::focus(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("focusing: %s", _remoteId));
    requireContext().setRequest(request);
    ScriptGuard::Run run(_state);
    callEvent("focus", 0, "could not execute focus: ");
}

void LuaInstance::blur(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("blurring: %s", _remoteId));
    requireContext().setRequest(request);
    ScriptGuard::Run run(_state);
    callEvent("blur", 0, "could not execute blur: ");
}

void LuaInstance::destroy(const AgentRequest& request)
{
    if (_logger.trace())
        _logger.trace(Poco::format("destroying: %s", _remoteId));
    requireContext().setRequest(request);
    {
        ScriptGuard::Run run(_state);
        callEvent("destroy", 0, "could not execute destroy: ");
    }
    close();
}

void LuaInstance::callEvent(const char* name, int results, const char* prefix)
{
    const int top = lua_gettop(_state);
    Lookup found = findEvent(_state, name);
    if (found == Lookup::Found && ScriptGuard::call(_state, 0, results) != 0)
        found = Lookup::Failed;
    if (found == Lookup::Failed)
        _logger.error(prefix + errorText(_state));
    lua_settop(_state, top);
}

void LuaInstance::action(const AgentRequest& request, const Action& action)
{
    if (_remoteId != kInputRemote && _logger.trace())
        _logger.trace(Poco::format("run: %s.%s", _remoteId, shownText(action.getName())));
    requireContext().setRequest(request);
    ScriptGuard::Run run(_state);
    if (!callActionEvent("preaction", action))
        return;
    if (runActionFunction(action) || runActionEvent(action))
        callActionEvent("postaction", action);
    else
        _logger.error("no handler found for action:\n" + actionLines(action, "name"));
}

bool LuaInstance::callActionEvent(const char* event, const Action& action)
{
    const int top = lua_gettop(_state);
    const std::string field(event);
    bool allowed = true;
    Lookup found = findEvent(_state, field);
    if (found == Lookup::Found && pushNameAndTable(action)) {
        if (ScriptGuard::call(_state, 2, 1) == 0) {
            if (_logger.trace())
                _logger.trace("events." + field + ": " + shownText(action.getName()));
            allowed = lua_toboolean(_state, -1) != 0;
        } else {
            found = Lookup::Failed;
        }
    }
    if (found == Lookup::Failed)
        _logger.error("could not execute action event:\n" + actionLines(action, "action") + "   error: " +
                      errorText(_state));
    lua_settop(_state, top);
    return allowed;
}

bool LuaInstance::runActionFunction(const Action& action)
{
    const int top = lua_gettop(_state);
    Lookup found = findHandler(_state, "actions", 7, action.getName());
    if (found == Lookup::Found) {
        const int count = pushActionArgs(_state, action, ActionArgsForm::Arguments);
        if (count >= 0 && ScriptGuard::call(_state, count, 0) != 0)
            found = Lookup::Failed;
    }
    if (found == Lookup::Failed)
        _logger.error("could not run action:\n" + actionLines(action, "name") + "   error: " + errorText(_state));
    lua_settop(_state, top);
    return found != Lookup::Absent;
}

bool LuaInstance::runActionEvent(const Action& action)
{
    const int top = lua_gettop(_state);
    Lookup found = findEvent(_state, "action");
    if (found == Lookup::Found && pushNameAndTable(action) && ScriptGuard::call(_state, 2, 0) != 0)
        found = Lookup::Failed;
    if (found == Lookup::Failed)
        _logger.error("could not execute action event:\n" + actionLines(action, "action") + "   error: " +
                      errorText(_state));
    lua_settop(_state, top);
    return found != Lookup::Absent;
}

bool LuaInstance::pushNameAndTable(const Action& action)
{
    const std::string& name = action.getName();
    lua_pushlstring(_state, name.data(), name.size());
    // The table form is one table; it fails (logged) only when the stack is full.
    return pushActionArgs(_state, action, ActionArgsForm::Table) == 1;
}

void LuaInstance::callback(const AgentRequest&, Poco::SharedPtr<Callback> callback, Poco::SharedPtr<CallbackArgs> args)
{
    if (_logger.trace())
        _logger.trace(Poco::format("fire: %s", _remoteId));
    auto* lua = dynamic_cast<LuaCallback*>(callback.get());
    if (!lua || !_state) {
        _logger.error("invalid callback (fire)");
        return;
    }
    lua->call(_state, args.get(), _logger);
}

void LuaInstance::cancel(const AgentRequest&, Poco::SharedPtr<Callback> callback)
{
    if (_logger.trace())
        _logger.trace(Poco::format("cancel: %s", _remoteId));
    auto* lua = dynamic_cast<LuaCallback*>(callback.get());
    if (!lua || !_state) {
        _logger.error("invalid callback (cancel)");
        return;
    }
    lua->cancel(_state);
}
