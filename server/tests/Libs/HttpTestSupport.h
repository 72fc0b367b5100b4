#pragma once

#include <future>
#include <string>

#include "Fakes/Eventually.h"
#include "Libs/LuaTestSupport.h"

// Runs Lua of a ScriptState on its event loop, where callbacks run too, so a test never
// touches the state while a callback might.
class LoopScript
{
public:
    explicit LoopScript(ScriptState& script) : _script(script) {}

    std::string run(const std::string& code)
    {
        return onLoop([&] { return _script.run(code); });
    }
    std::string eval(const std::string& expression)
    {
        return onLoop([&] { return _script.eval(expression); });
    }
    // Waits until `expression` is true, then gives the text of `result`.
    std::string await(const std::string& expression, const std::string& result)
    {
        if (!eventually([&] { return eval(expression) == "true"; }, std::chrono::seconds(10)))
            return "timed out waiting for " + expression;
        return eval(result);
    }

private:
    template <class Fn>
    std::string onLoop(Fn fn)
    {
        std::promise<std::string> done;
        _script.loop().post([&] { done.set_value(fn()); });
        return done.get_future().get();
    }

    ScriptState& _script;
};
