#include "Libs/LibKeyboard.h"

#include <cerrno>
#include <ctime>

#include "Input/InputBuilder.h"
#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaModule.h"

LibKeyboard::LibKeyboard(ScriptHost* owner) : LibInput(owner)
{
}

void LibKeyboard::down(const std::string& key)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->keyDown(key).flush();
}

void LibKeyboard::up(const std::string& key)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->keyUp(key).flush();
}

void LibKeyboard::press(const std::string& key)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->keyPress(key).flush();
}

void LibKeyboard::character(int codePoint)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->character(codePoint).flush();
}

void LibKeyboard::text(const std::string& text)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    builder->text(text).flush();
}

bool LibKeyboard::isModifier(const std::string& key)
{
    return requireInputBuilder()->isModifier(key);
}

bool LibKeyboard::isKey(const std::string& key)
{
    return requireInputBuilder()->keyCode(key) >= 0;
}

void LibKeyboard::stroke(const std::vector<std::string>& keys)
{
    Poco::SharedPtr<InputBuilder> builder = requireInputBuilder();
    std::vector<const std::string*> modifiers;
    std::vector<const std::string*> others;
    for (const std::string& key : keys)
        (builder->isModifier(key) ? modifiers : others).push_back(&key);
    for (const std::string* key : modifiers) builder->keyDown(*key);
    for (const std::string* key : others) builder->keyDown(*key);
    builder->flush();
    // A signal that interrupts the pause does not shorten it.
    timespec remaining{0, kStrokePauseMs * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) builder->keyUp(**it);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) builder->keyUp(**it);
    builder->flush();
}

namespace {

// Calls `operation` for each argument in turn: each is delivered before the next is read.
template <void (LibKeyboard::*Operation)(const std::string&)>
int eachKey(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int count = lua_gettop(state);
    for (int i = 1; i <= count; ++i) (context->libs().keyboard().*Operation)(luaL_checkstring(state, i));
    return 0;
}

int keyboardStroke(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int count = lua_gettop(state);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) keys.emplace_back(luaL_checkstring(state, i));
    context->libs().keyboard().stroke(keys);
    return 0;
}

int keyboardCharacter(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    context->libs().keyboard().character(static_cast<int>(luaL_checkinteger(state, 1)));
    return 0;
}

int keyboardText(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    context->libs().keyboard().text(luaL_checkstring(state, 1));
    return 0;
}

int keyboardTest(lua_State* state)
{
    requireContext(state)->libs().keyboard().press("lwin");
    return 0;
}

int keyboardIsModifier(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    lua_pushboolean(state, context->libs().keyboard().isModifier(luaL_checkstring(state, 1)));
    return 1;
}

int keyboardIsKey(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    lua_pushboolean(state, context->libs().keyboard().isKey(luaL_checkstring(state, 1)));
    return 1;
}

template <int Direction>
int keyboardZoom(lua_State* state)
{
    zoomInput(*requireContext(state), Direction);
    return 0;
}

const luaL_Reg kKeyboardFunctions[] = {
    {"down", luaExceptionBarrier<eachKey<&LibKeyboard::down>>},
    {"up", luaExceptionBarrier<eachKey<&LibKeyboard::up>>},
    {"press", luaExceptionBarrier<eachKey<&LibKeyboard::press>>},
    {"stroke", luaExceptionBarrier<keyboardStroke>},
    {"character", luaExceptionBarrier<keyboardCharacter>},
    {"char", luaExceptionBarrier<keyboardCharacter>},
    {"text", luaExceptionBarrier<keyboardText>},
    {"test", luaExceptionBarrier<keyboardTest>},
    {"ismodifier", luaExceptionBarrier<keyboardIsModifier>},
    {"iskey", luaExceptionBarrier<keyboardIsKey>},
    {"zoomin", luaExceptionBarrier<keyboardZoom<1>>},
    {"zoomout", luaExceptionBarrier<keyboardZoom<-1>>},
    {nullptr, nullptr},
};

} // namespace

int openKeyboardLibrary(lua_State* state)
{
    return registerLibrary(state, "keyboard", kKeyboardFunctions);
}
