#pragma once

#include <chrono>
#include <string>

#include "Fakes/Eventually.h"
#include "Libs/LuaTestSupport.h"

// Lua of a ScriptState run on its event loop, where the callbacks run too, so a test
// never touches the state while a callback might.
class LoopScript
{
public:
    explicit LoopScript(ScriptState& script) : _script(script) {}

    std::string run(const std::string& code) { return _script.runOnLoop(code); }
    std::string eval(const std::string& expression) { return _script.evalOnLoop(expression); }

    // Waits until `expression` is true, then gives the text of `result`.
    std::string await(const std::string& expression, const std::string& result,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        if (!eventually([&] { return eval(expression) == "true"; }, timeout))
            return "timed out waiting for " + expression;
        return eval(result);
    }

private:
    ScriptState& _script;
};
