#include <string>

#include <lua.hpp>

#include "Libs/InstanceContext.h"
#include "Libs/LibGPIO.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

// The gpio module: each function finds its instance, reads its arguments and runs
// one operation of the instance's LibGPIO inside the barrier.

namespace {

LibGPIO& gpioOf(InstanceContextPtr& context)
{
    return context->libs().gpio();
}

int pinArgument(lua_State* state, int index)
{
    return static_cast<int>(luaL_checkinteger(state, index));
}

int gpioMap(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    gpioOf(context).map(luaL_checkstring(state, 1));
    return 0;
}

int gpioName(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    lua_pushinteger(state, gpioOf(context).pinByName(luaL_checkstring(state, 1)));
    return 1;
}

// index and header: one integer in, one pin number out.
template <int (LibGPIO::*Lookup)(int) const>
int gpioLookup(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    lua_pushinteger(state, (gpioOf(context).*Lookup)(pinArgument(state, 1)));
    return 1;
}

// capture and release: one pin in, nothing out.
template <void (LibGPIO::*Operation)(int)>
int gpioPinOperation(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    (gpioOf(context).*Operation)(pinArgument(state, 1));
    return 0;
}

int gpioReleaseAll(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    gpioOf(context).releaseAll();
    return 0;
}

int gpioGet(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    lua_pushboolean(state, gpioOf(context).read(pinArgument(state, 1)) ? 1 : 0);
    return 1;
}

// in, out, high and low run the body of direction or set within their own one
// barrier: a barrier nested in another would hand the script "caught (...)" in
// place of the file error that tells what failed.
int setDirection(lua_State* state, const char* direction)
{
    InstanceContextPtr context = requireContext(state);
    const int pin = pinArgument(state, 1);
    gpioOf(context).setDirection(pin, direction != nullptr ? direction : luaL_checkstring(state, 2));
    return 0;
}

int setLevel(lua_State* state, int level)
{
    InstanceContextPtr context = requireContext(state);
    const int pin = pinArgument(state, 1);
    gpioOf(context).write(pin, level < 0 ? lua_toboolean(state, 2) != 0 : level != 0);
    return 0;
}

int gpioDirection(lua_State* state) { return setDirection(state, nullptr); }
int gpioIn(lua_State* state) { return setDirection(state, "in"); }
int gpioOut(lua_State* state) { return setDirection(state, "out"); }
int gpioSet(lua_State* state) { return setLevel(state, -1); }
int gpioHigh(lua_State* state) { return setLevel(state, 1); }
int gpioLow(lua_State* state) { return setLevel(state, 0); }

const luaL_Reg kGpioFunctions[] = {
    {"map", luaExceptionBarrier<gpioMap>},
    {"name", luaExceptionBarrier<gpioName>},
    {"index", luaExceptionBarrier<gpioLookup<&LibGPIO::pinByIndex>>},
    {"header", luaExceptionBarrier<gpioLookup<&LibGPIO::pinByHeader>>},
    {"capture", luaExceptionBarrier<gpioPinOperation<&LibGPIO::capture>>},
    {"release", luaExceptionBarrier<gpioPinOperation<&LibGPIO::release>>},
    {"releaseall", luaExceptionBarrier<gpioReleaseAll>},
    {"direction", luaExceptionBarrier<gpioDirection>},
    {"in", luaExceptionBarrier<gpioIn>},
    {"out", luaExceptionBarrier<gpioOut>},
    {"get", luaExceptionBarrier<gpioGet>},
    {"set", luaExceptionBarrier<gpioSet>},
    {"high", luaExceptionBarrier<gpioHigh>},
    {"low", luaExceptionBarrier<gpioLow>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_gpio(lua_State* state)
{
    return registerLibrary(state, "gpio", kGpioFunctions);
}
