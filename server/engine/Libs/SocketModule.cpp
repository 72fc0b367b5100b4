#include <string>

#include <lua.hpp>
#include <Poco/Exception.h>

#include "Libs/InstanceContext.h"
#include "Libs/LibSocket.h"
#include "Libs/LibSockets.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaModule.h"

// The socket module: Socket objects over outgoing TCP connections whose events reach
// the script as callbacks on the event loop.

namespace {

LibSocket& self(lua_State* state)
{
    LibSocket* socket = checkObject<LibSocket>(state, 1, kSocketType);
    if (!socket) throw Poco::NullPointerException();
    return *socket;
}

// Texts are taken whole, zero bytes included.
std::string checkBytes(lua_State* state, int index)
{
    std::size_t length = 0;
    const char* text = luaL_checklstring(state, index, &length);
    return std::string(text, length);
}

// Inside the barrier: getContext throws when the script has no instance behind it.
int socketNew(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    return pushObject<LibSocket>(state, kSocketType,
                                 [&]() { return new LibSocket(&context->host(), &context->libs().sockets()); });
}

int socketConnect(lua_State* state)
{
    LibSocket& socket = self(state);
    const std::string host = luaL_checkstring(state, 2);
    const int port = static_cast<int>(luaL_checkinteger(state, 3));
    socket.connect(host, port);
    return 0;
}

int socketWrite(lua_State* state)
{
    LibSocket& socket = self(state);
    socket.write(checkBytes(state, 2));
    return 0;
}

int socketClose(lua_State* state)
{
    self(state).close();
    return 0;
}

int socketConnected(lua_State* state)
{
    lua_pushboolean(state, self(state).connected() ? 1 : 0);
    return 1;
}

// The last argument becomes the handler (its type is not checked: a value that is no
// function fails when called, and that failure is logged). Called without one, the
// Socket itself would be taken, so that is refused.
template <void (LibSocket::*Set)(Poco::SharedPtr<Callback>)>
int socketSetHandler(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    LibSocket& socket = self(state);
    if (lua_gettop(state) < 2) luaL_argerror(state, 2, "function expected");
    const int reference = luaL_ref(state, LUA_REGISTRYINDEX);
    Poco::SharedPtr<Callback> callback;
    try {
        callback = new LuaCallback(state, context, reference, pushSocketArgs);
    } catch (...) {
        luaL_unref(state, LUA_REGISTRYINDEX, reference);
        throw;
    }
    (socket.*Set)(callback);
    return 0;
}

const luaL_Reg kSocketFunctions[] = {
    {"new", luaExceptionBarrier<socketNew>},
    {nullptr, nullptr},
};

const luaL_Reg kSocketMethods[] = {
    {"connect", luaExceptionBarrier<socketConnect>},
    {"onconnect", luaExceptionBarrier<socketSetHandler<&LibSocket::setOnConnect>>},
    {"write", luaExceptionBarrier<socketWrite>},
    {"ondata", luaExceptionBarrier<socketSetHandler<&LibSocket::setOnData>>},
    {"onclose", luaExceptionBarrier<socketSetHandler<&LibSocket::setOnClose>>},
    {"onerror", luaExceptionBarrier<socketSetHandler<&LibSocket::setOnError>>},
    {"close", luaExceptionBarrier<socketClose>},
    {"connected", luaExceptionBarrier<socketConnected>},
    {nullptr, nullptr},
};

} // namespace

int pushSocketArgs(lua_State* state, const CallbackArgs* args)
{
    if (const auto* data = dynamic_cast<const LibSocketDataArgs*>(args)) {
        lua_pushlstring(state, data->data.data(), data->data.size());
        return 1;
    }
    if (const auto* error = dynamic_cast<const LibSocketErrorArgs*>(args)) {
        lua_pushlstring(state, error->message.data(), error->message.size());
        return 1;
    }
    return 0;
}

int openSocketLibrary(lua_State* state)
{
    registerObjectType(state, kSocketType, kSocketMethods, deleteObject<LibSocket, kSocketType>);
    return registerLibrary(state, "socket", kSocketFunctions);
}
