#include "Libs/LibMouse.h"

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibMouse::LibMouse(ScriptHost* owner) : LibInput(owner)
{
}

void LibMouse::moveRaw(int dx, int dy)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->moveRaw(dx, dy).flush();
}

void LibMouse::moveBy(int dx, int dy)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->moveBy(dx, dy).flush();
}

void LibMouse::moveTo(int x, int y, int monitor)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->moveTo(x, y, monitor).flush();
}

void LibMouse::down(const std::string& button)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->buttonDown(button).flush();
}

void LibMouse::up(const std::string& button)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->buttonUp(button).flush();
}

void LibMouse::click(const std::string& button)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->click(button).flush();
}

void LibMouse::doubleClick(const std::string& button)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->doubleClick(button).flush();
}

void LibMouse::vscroll(int amount)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->verticalScroll(amount).flush();
}

void LibMouse::hscroll(int amount)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->horizontalScroll(amount).flush();
}

void LibMouse::dragBegin()
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->dragBegin().flush();
}

void LibMouse::dragEnd()
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->dragEnd().flush();
}

std::int64_t LibMouse::position(int monitor)
{
    return requireInputBuilder()->position(monitor);
}

namespace {

int checkInt(lua_State* state, int index)
{
    return static_cast<int>(luaL_checkinteger(state, index));
}

// The optional monitor argument at `index`, cut toward zero: -1 when the call has
// fewer arguments, or nil there. A number no int holds (or NaN) names no monitor.
int monitorArgument(lua_State* state, int index)
{
    if (lua_gettop(state) < index) return -1;
    const double monitor = luaL_optnumber(state, index, -1);
    if (!(monitor > -2147483649.0 && monitor < 2147483648.0)) return -1;
    return static_cast<int>(monitor);
}

template <void (LibMouse::*Operation)(int, int)>
int mouseMove(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int dx = checkInt(state, 1);
    const int dy = checkInt(state, 2);
    (context->libs().mouse().*Operation)(dx, dy);
    return 0;
}

int mouseMoveTo(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int x = checkInt(state, 1);
    const int y = checkInt(state, 2);
    context->libs().mouse().moveTo(x, y, monitorArgument(state, 3));
    return 0;
}

// Each named button in turn (each delivered before the next is read); "left" when none.
template <void (LibMouse::*Operation)(const std::string&)>
int eachButton(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int count = lua_gettop(state);
    if (count == 0) (context->libs().mouse().*Operation)("left");
    for (int i = 1; i <= count; ++i) (context->libs().mouse().*Operation)(luaL_checkstring(state, i));
    return 0;
}

template <void (LibMouse::*Operation)()>
int mouseDrag(lua_State* state)
{
    (requireContext(state)->libs().mouse().*Operation)();
    return 0;
}

template <void (LibMouse::*Operation)(int)>
int mouseScroll(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    (context->libs().mouse().*Operation)(checkInt(state, 1));
    return 0;
}

template <int Direction>
int mouseZoom(lua_State* state)
{
    zoomInput(*requireContext(state), Direction);
    return 0;
}

int mousePosition(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const std::uint64_t position = static_cast<std::uint64_t>(context->libs().mouse().position(monitorArgument(state, 1)));
    lua_pushinteger(state, static_cast<std::int32_t>(static_cast<std::uint32_t>(position)));
    lua_pushinteger(state, static_cast<std::int32_t>(static_cast<std::uint32_t>(position >> 32)));
    return 2;
}

int mouseTest(lua_State* state)
{
    requireContext(state)->libs().mouse().click("left");
    return 0;
}

const luaL_Reg kMouseFunctions[] = {
    {"moveraw", luaExceptionBarrier<mouseMove<&LibMouse::moveRaw>>},
    {"moveby", luaExceptionBarrier<mouseMove<&LibMouse::moveBy>>},
    {"moveto", luaExceptionBarrier<mouseMoveTo>},
    {"down", luaExceptionBarrier<eachButton<&LibMouse::down>>},
    {"up", luaExceptionBarrier<eachButton<&LibMouse::up>>},
    {"click", luaExceptionBarrier<eachButton<&LibMouse::click>>},
    {"double", luaExceptionBarrier<eachButton<&LibMouse::doubleClick>>},
    {"dragbegin", luaExceptionBarrier<mouseDrag<&LibMouse::dragBegin>>},
    {"dragend", luaExceptionBarrier<mouseDrag<&LibMouse::dragEnd>>},
    {"vscroll", luaExceptionBarrier<mouseScroll<&LibMouse::vscroll>>},
    {"hscroll", luaExceptionBarrier<mouseScroll<&LibMouse::hscroll>>},
    {"zoomin", luaExceptionBarrier<mouseZoom<1>>},
    {"zoomout", luaExceptionBarrier<mouseZoom<-1>>},
    {"position", luaExceptionBarrier<mousePosition>},
    {"test", luaExceptionBarrier<mouseTest>},
    {nullptr, nullptr},
};

} // namespace

int openMouseLibrary(lua_State* state)
{
    return registerLibrary(state, "mouse", kMouseFunctions);
}
