#include "Libs/LibDigitizer.h"

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibDigitizer::LibDigitizer(ScriptHost* owner) : LibInput(owner)
{
}

void LibDigitizer::moveTo(int x, int y)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->digitizerMoveTo(x, y).flush();
}

void LibDigitizer::moveBy(int dx, int dy)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->digitizerMoveBy(dx, dy).flush();
}

void LibDigitizer::status(const std::string& status)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->digitizerStatus(status).flush();
}

namespace {

template <void (LibDigitizer::*Operation)(int, int)>
int digitizerMove(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int x = static_cast<int>(luaL_checkinteger(state, 1));
    const int y = static_cast<int>(luaL_checkinteger(state, 2));
    (context->libs().digitizer().*Operation)(x, y);
    return 0;
}

int digitizerStatus(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    context->libs().digitizer().status(luaL_checkstring(state, 1));
    return 0;
}

const luaL_Reg kDigitizerFunctions[] = {
    {"moveto", luaExceptionBarrier<digitizerMove<&LibDigitizer::moveTo>>},
    {"moveby", luaExceptionBarrier<digitizerMove<&LibDigitizer::moveBy>>},
    {"status", luaExceptionBarrier<digitizerStatus>},
    {nullptr, nullptr},
};

} // namespace

int openDigitizerLibrary(lua_State* state)
{
    return registerLibrary(state, "digitizer", kDigitizerFunctions);
}
