#include "Libs/LibExtension.h"

#include <Poco/BasicEvent.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>

#include "Libs/InstanceContext.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaModule.h"
#include "Libs/ScriptHost.h"

namespace {

using ReplyDelegate = Poco::Delegate<LibExtension, ExtensionCallbackArgs, false>;

} // namespace

LibExtension::LibExtension(ScriptHost* owner) : Lib(owner)
{
    if (owner) owner->extensionReplies() += ReplyDelegate(this, &LibExtension::onExtensionCallback);
}

LibExtension::~LibExtension()
{
    if (owner()) owner()->extensionReplies() -= ReplyDelegate(this, &LibExtension::onExtensionCallback);
    Poco::Mutex::ScopedLock lock(_mutex);
    _pending.clear();
    _order.clear();
}

void LibExtension::queue(ExtensionRequest& request, Poco::SharedPtr<Callback> callback)
{
    request.tag = owner() ? owner()->makeExtensionTag() : std::string();
    if (!callback.isNull() && !request.tag.empty()) {
        Poco::Mutex::ScopedLock lock(_mutex);
        auto found = _pending.find(request.tag);
        if (found != _pending.end()) {
            Callback::cancel(found->second->second);
            _order.erase(found->second);
            _pending.erase(found);
        }
        _order.emplace_back(request.tag, callback);
        _pending.emplace(request.tag, std::prev(_order.end()));
        while (_order.size() > kMaxPending) {
            logger().warning("extension reply for tag " + _order.front().first + " forgotten: too many pending");
            Callback::cancel(_order.front().second);
            _pending.erase(_order.front().first);
            _order.pop_front();
        }
    }
    if (owner()) owner()->queueExtensionRequest(request);
}

void LibExtension::onExtensionCallback(ExtensionCallbackArgs& args)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto found = _pending.find(args.tag);
    if (found == _pending.end()) return;
    Poco::SharedPtr<Callback> callback = found->second->second;
    _order.erase(found->second);
    _pending.erase(found);
    Callback::fire(callback, Poco::SharedPtr<CallbackArgs>(new ExtensionReplyArgs(args.data, args.error)));
    Callback::cancel(callback);
}

std::size_t LibExtension::pending() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _pending.size();
}

namespace {

int pushReply(lua_State* state, const CallbackArgs* args)
{
    const auto* reply = dynamic_cast<const ExtensionReplyArgs*>(args);
    if (!reply) return 0;
    if (!reply->error.empty()) {
        lua_pushnil(state);
        lua_pushlstring(state, reply->error.data(), reply->error.size());
        return 2;
    }
    lua_pushlstring(state, reply->data.data(), reply->data.size());
    return 1;
}

// extension.queue(id, name[, data[, callback]]): every argument is read before
// anything is queued, so a bad one queues nothing.
int queue(lua_State* state)
{
    InstanceContextPtr context = getContext(state);
    ExtensionRequest request;
    request.id = luaL_checkstring(state, 1);
    request.name = luaL_checkstring(state, 2);
    if (lua_gettop(state) > 2) request.data = luaL_checkstring(state, 3);
    if (context.isNull()) throw Poco::NullPointerException();
    Poco::SharedPtr<Callback> callback;
    if (lua_gettop(state) > 3) {
        lua_settop(state, 4);
        const int reference = luaL_ref(state, LUA_REGISTRYINDEX);
        callback = Poco::SharedPtr<Callback>(new LuaCallback(state, context, reference, pushReply));
    }
    context->libs().extension().queue(request, callback);
    return 0;
}

const luaL_Reg kExtensionFunctions[] = {
    {"queue", luaExceptionBarrier<queue>},
    {nullptr, nullptr},
};

} // namespace

int luaopen_extension(lua_State* state)
{
    return registerLibrary(state, "extension", kExtensionFunctions);
}
