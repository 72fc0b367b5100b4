#include "Libs/LibJoystick.h"

#include <cmath>
#include <cstdint>

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibJoystick::LibJoystick(ScriptHost* owner) : LibInput(owner)
{
}

void LibJoystick::look(int x, int y)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->joystickLook(x, y).flush();
}

void LibJoystick::rotate(int x, int y)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->joystickRotate(x, y).flush();
}

void LibJoystick::throttle(int value)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->joystickThrottle(value).flush();
}

namespace {

// 32-bit two's-complement difference: ranges wider than an int wrap as the
// original integer arithmetic does, without the undefined overflow of int.
int wrappedDifference(int a, int b)
{
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Single precision to int, cut toward zero; values no int holds saturate (the
// original conversion is undefined there).
int truncateToInt(float value)
{
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return 2147483647;
    if (value <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(value);
}

} // namespace

int LibJoystick::normalize(int value, int inMin, int inMax, int outMin, int outMax)
{
    const float d = static_cast<float>(wrappedDifference(inMax, inMin));
    if (d == 0.0f) return outMin;
    const float t = value > inMax ? d : static_cast<float>(wrappedDifference(value > inMin ? value : inMin, inMin));
    const float r = static_cast<float>(wrappedDifference(outMax, outMin)) * t / d + static_cast<float>(outMin);
    double rounded = r;
    if (std::fabs(rounded) < 4503599627370496.0)  // 2^52: larger values are whole already
        rounded = rounded < 0 ? std::ceil(rounded - 0.5) : std::floor(rounded + 0.5);
    int result = truncateToInt(static_cast<float>(rounded));
    if (result > outMax) result = outMax;
    if (result < outMin) result = outMin;
    return result;
}

namespace {

int checkInt(lua_State* state, int index)
{
    return static_cast<int>(luaL_checkinteger(state, index));
}

template <void (LibJoystick::*Operation)(int, int)>
int joystickPair(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int x = checkInt(state, 1);
    const int y = checkInt(state, 2);
    (context->libs().joystick().*Operation)(x, y);
    return 0;
}

int joystickThrottle(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    context->libs().joystick().throttle(checkInt(state, 1));
    return 0;
}

int joystickNormalize(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    int values[5];
    for (int i = 0; i < 5; ++i) values[i] = checkInt(state, i + 1);
    lua_pushinteger(state, LibJoystick::normalize(values[0], values[1], values[2], values[3], values[4]));
    return 1;
}

const luaL_Reg kJoystickFunctions[] = {
    {"look", luaExceptionBarrier<joystickPair<&LibJoystick::look>>},
    {"rotate", luaExceptionBarrier<joystickPair<&LibJoystick::rotate>>},
    {"throttle", luaExceptionBarrier<joystickThrottle>},
    {"normalize", luaExceptionBarrier<joystickNormalize>},
    {nullptr, nullptr},
};

} // namespace

int openJoystickLibrary(lua_State* state)
{
    return registerLibrary(state, "joystick", kJoystickFunctions);
}
