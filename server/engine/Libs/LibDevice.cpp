#include "Libs/LibDevice.h"

#include <Poco/Exception.h>

#include "Libs/IAgentClient.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"
#include "Libs/ScriptHost.h"

namespace LibDevice {

Action newAction()
{
    return Action();
}

Action& setActionName(Action& action, const std::string& name)
{
    action.setName(name);
    return action;
}

Action& setActionTarget(Action& action, const std::string& target)
{
    action.setTarget(target);
    return action;
}

Action& addExtraValue(Action& action, const std::string& value)
{
    if (!action.hasExtras()) {
        Extras extras;
        extras.setValues(std::vector<Extra>());
        action.setExtras(std::move(extras));
    }
    Extra extra;
    extra.setValue(value);
    action.mutableExtras().mutableValues().push_back(std::move(extra));
    return action;
}

} // namespace LibDevice

namespace {

// Hands the built action to the agent in use with the instance's current request.
// An empty context is reported only here, after the arguments were read and the
// action built, so argument errors come first.
void sendDeviceAction(const InstanceContextPtr& context, const Action& action)
{
    if (context.isNull()) throw Poco::NullPointerException();
    const AgentRequest request = context->request();
    context->host().getClient().runAction(request, action);
}

// One device request: `Texts` leading arguments become the extras, in order. The
// context is taken before any argument is read.
template <const char* Name, const char* Target, int Texts>
int deviceRequest(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    Action action = LibDevice::newAction();
    LibDevice::setActionName(action, Name);
    LibDevice::setActionTarget(action, Target);
    for (int i = 1; i <= Texts; ++i) LibDevice::addExtraValue(action, luaL_checkstring(state, i));
    sendDeviceAction(context, action);
    return 0;
}

// irsend takes a second text only when the call has one; else the empty text.
int deviceIrSend(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    Action action = LibDevice::newAction();
    LibDevice::setActionName(action, "@irsend");
    LibDevice::setActionTarget(action, "@ir");
    LibDevice::addExtraValue(action, luaL_checkstring(state, 1));
    LibDevice::addExtraValue(action, lua_gettop(state) > 1 ? luaL_checkstring(state, 2) : "");
    sendDeviceAction(context, action);
    return 0;
}

constexpr char kWol[] = "@wol";
constexpr char kKeyboard[] = "@keyboard";
constexpr char kMouse[] = "@mouse";
constexpr char kSwitch[] = "@switch";
constexpr char kVibrate[] = "@vibrate";
constexpr char kListen[] = "@listen";
constexpr char kToast[] = "@toast";
constexpr char kIrLearned[] = "@irlearned";
constexpr char kServer[] = "@server";
constexpr char kUtility[] = "@utility";
constexpr char kInput[] = "@input";
constexpr char kRemotes[] = "@remotes";
constexpr char kIr[] = "@ir";

const luaL_Reg kDeviceFunctions[] = {
    {"wol", luaExceptionBarrier<deviceRequest<kWol, kUtility, 0>>},
    {"keyboard", luaExceptionBarrier<deviceRequest<kKeyboard, kInput, 0>>},
    {"mouse", luaExceptionBarrier<deviceRequest<kMouse, kInput, 0>>},
    {"switch", luaExceptionBarrier<deviceRequest<kSwitch, kRemotes, 1>>},
    {"vibrate", luaExceptionBarrier<deviceRequest<kVibrate, kUtility, 0>>},
    {"listen", luaExceptionBarrier<deviceRequest<kListen, kUtility, 0>>},
    {"toast", luaExceptionBarrier<deviceRequest<kToast, kUtility, 1>>},
    {"irsend", luaExceptionBarrier<deviceIrSend>},
    {"irlearned", luaExceptionBarrier<deviceRequest<kIrLearned, kIr, 1>>},
    {"server", luaExceptionBarrier<deviceRequest<kServer, kUtility, 1>>},
    {nullptr, nullptr},
};

} // namespace

int openDeviceLibrary(lua_State* state)
{
    return registerLibrary(state, "device", kDeviceFunctions);
}
