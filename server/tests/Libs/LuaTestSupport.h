#pragma once

#include <memory>
#include <string>

#include <lua.hpp>
#include <Poco/Path.h>

#include "App/TempFolder.h"
#include "Fakes/FakeScriptHost.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaState.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptEnvironment.h"
#include "Libs/ScriptGuard.h"

// A Lua state prepared as an instance prepares it (standard libraries, globals,
// modules, package path) over a fresh remote folder, with an instance context whose
// callbacks fire through a test event loop. Used on the test's thread, and on the
// loop's thread only while the test waits for it.
class ScriptState
{
public:
    // `limits`: the state is made and run by a ScriptGuard with these limits, locked
    // down as an instance's state is; none: a plain state.
    explicit ScriptState(bool withContext = true, const ScriptLimits* limits = nullptr)
        : _sink(_loop),
          _host(_sink),
          _scriptPath(Poco::Path(_folder.path() + "/remote.lua")),
          _context(withContext ? new InstanceContext(_host, "Test.Remote", Poco::UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                                                     AgentRequest(), _scriptPath)
                               : nullptr),
          _guard(limits ? std::make_unique<ScriptGuard>(*limits) : nullptr),
          _state(_guard ? _guard->newState() : newLuaState())
    {
        lua_State* L = _state.get();
        luaL_openlibs(L);
        setupGlobals(L, &_context, _scriptPath.parent());
        openLibraries(L);
        addPackagePath(L, _scriptPath.parent());
        if (_guard) ScriptGuard::lockDown(L);
        _sink.setState(L);
    }
    // The module states go first, on the loop's thread like every use of the state, so
    // no timer or other library thread fires into a state that is closing.
    ~ScriptState()
    {
        _loop.post([this] { _context = nullptr; });
        _loop.drain();
    }

    lua_State* get() const { return _state.get(); }
    TestEventLoop& loop() { return _loop; }
    FakeScriptHost& host() { return _host; }
    InstanceContextPtr& context() { return _context; }
    const TempFolder& folder() const { return _folder; }

    // Runs `code`; the empty text when it succeeds, else the error value's text.
    std::string run(const std::string& code)
    {
        lua_State* L = _state.get();
        const int top = lua_gettop(L);
        std::string error;
        if (luaL_loadstring(L, code.c_str()) != 0 || ScriptGuard::call(L, 0, 0) != 0) error = luaToString(L, -1);
        lua_settop(L, top);
        return error;
    }

    // The text form of `expression`, or "error: " and the error's text.
    std::string eval(const std::string& expression)
    {
        lua_State* L = _state.get();
        const int top = lua_gettop(L);
        std::string result;
        if (luaL_loadstring(L, ("return " + expression).c_str()) != 0 || ScriptGuard::call(L, 0, 1) != 0)
            result = "error: " + luaToString(L, -1);
        else
            result = luaToString(L, -1);
        lua_settop(L, top);
        return result;
    }

    // run and eval on the loop's thread, for tests whose callbacks run there meanwhile.
    std::string runOnLoop(const std::string& code)
    {
        std::string error;
        _loop.post([&] { error = run(code); });
        _loop.drain();
        return error;
    }
    std::string evalOnLoop(const std::string& expression)
    {
        std::string result;
        _loop.post([&] { result = eval(expression); });
        _loop.drain();
        return result;
    }

    // Stands in for the server module: records every call in `server_calls` as
    // "name,arg,arg..." and keeps settings in a table.
    void installRecordingServer()
    {
        run(R"(
            server_calls = {}
            local stored = {}
            local function record(name, ...)
                local parts = { name }
                for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
                server_calls[#server_calls + 1] = table.concat(parts, ",")
            end
            package.loaded.server = nil
            package.preload.server = function()
                return {
                    update = function(...) record("update", ...) end,
                    get = function(key) record("get", key) return stored[key] or "" end,
                    set = function(key, value) record("set", key, value) stored[key] = value end,
                }
            end
            libs.server = require("server"))");
    }

private:
    TestEventLoop _loop;
    QueueingCallbackSink _sink;
    FakeScriptHost _host;
    TempFolder _folder;
    Poco::Path _scriptPath;
    InstanceContextPtr _context;
    std::unique_ptr<ScriptGuard> _guard;  // outlives the state it made
    LuaState _state;
};
