#include <string>

#include <lua.hpp>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "Libs/HostDiscovery.h"
#include "Libs/HttpSession.h"
#include "Libs/HttpText.h"
#include "Libs/InstanceContext.h"
#include "Libs/LibHttp.h"
#include "Libs/LuaBarrier.h"
#include "Libs/LuaCallback.h"
#include "Libs/LuaModule.h"
#include "Libs/LuaValues.h"
#include "Libs/ScriptGuard.h"
#include "Util/StringUtils.h"

// The http module: requests (synchronous without a callback argument, on a pool
// thread of the instance's LibHttp with one), the text conversions and discovery.

namespace {

LibHttp& httpOf(InstanceContextPtr& context)
{
    return context->libs().http();
}

void pushHeaders(lua_State* state, const Poco::Net::HTTPResponse& response)
{
    lua_newtable(state);
    for (const auto& field : response) {
        lua_pushlstring(state, field.second.data(), field.second.size());
        lua_setfield(state, -2, field.first.c_str());
    }
}

void setString(lua_State* state, const char* key, const std::string& value)
{
    lua_pushlstring(state, value.data(), value.size());
    lua_setfield(state, -2, key);
}

void setInteger(lua_State* state, const char* key, lua_Integer value)
{
    lua_pushinteger(state, value);
    lua_setfield(state, -2, key);
}

// status, reason, length, mime, headers and content of a response, into the table on top.
void setResponseFields(lua_State* state, const LibHttpResponse& response)
{
    const Poco::Net::HTTPResponse& header = response.response;
    setInteger(state, "status", header.getStatus());
    setString(state, "reason", header.getReason());
    setInteger(state, "length", static_cast<lua_Integer>(header.getContentLength()));
    setString(state, "mime", header.get(Poco::Net::HTTPMessage::CONTENT_TYPE, std::string()));
    pushHeaders(state, header);
    lua_setfield(state, -2, "headers");
    pushExtra(state, response.content);
    lua_setfield(state, -2, "content");
}

void pushErrorOrNil(lua_State* state, const LibHttpArgs& args)
{
    if (args.error.empty()) lua_pushnil(state);
    else lua_pushlstring(state, args.error.data(), args.error.size());
}

// The response of a finished request, or null when it failed or its body does not fit
// under the script's memory limit beside what the script holds: the callback then gets
// "not enough memory" as a failed request's error.
const LibHttpResponse* fittingResponse(lua_State* state, const LibHttpArgs& args)
{
    if (args.response.isNull()) return nullptr;
    // The body's text in Lua, with room for the rest of the values.
    const std::size_t kRoomBeside = 64 * 1024;
    if (ScriptGuard::makeRoom(state, args.response->content.size() + kRoomBeside)) return args.response.get();
    args.response->content = std::string();
    args.response->charge.resize(0);
    args.error = kNotEnoughMemory;
    return nullptr;
}

// After the body was handed to Lua: the native copy goes, so the callback runs with
// the room it held.
void releaseBody(const LibHttpArgs& args)
{
    if (args.response.isNull()) return;
    args.response->content = std::string();
    args.response->charge.resize(0);
}

int pushHttpResult(lua_State* state, const CallbackArgs* values)
{
    const LibHttpArgs* args = dynamic_cast<const LibHttpArgs*>(values);
    if (args == nullptr) return 0;
    const LibHttpResponse* response = fittingResponse(state, *args);
    pushErrorOrNil(state, *args);
    if (response == nullptr) lua_pushnil(state);
    else pushExtra(state, response->content);
    releaseBody(*args);
    return 2;
}

int pushHttpResponse(lua_State* state, const CallbackArgs* values)
{
    const LibHttpArgs* args = dynamic_cast<const LibHttpArgs*>(values);
    if (args == nullptr) return 0;
    const LibHttpResponse* response = fittingResponse(state, *args);
    pushErrorOrNil(state, *args);
    if (response == nullptr) return 1;
    lua_newtable(state);
    setResponseFields(state, *response);
    releaseBody(*args);
    return 2;
}

// Keeps the value at `position` (the stack is cut there first) as the callback of a
// request; the reference is released again when the start fails.
template <class Start>
int startAsync(lua_State* state, InstanceContextPtr& context, int position, ArgumentPusher pusher, Start start)
{
    lua_settop(state, position);
    const int reference = luaL_ref(state, LUA_REGISTRYINDEX);
    Poco::SharedPtr<Callback> callback(new LuaCallback(state, context, reference, pusher));
    try {
        start(callback);
    } catch (...) {
        luaL_unref(state, LUA_REGISTRYINDEX, reference);
        throw;
    }
    return 0;
}

int httpGet(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int arguments = lua_gettop(state);
    const std::string url = luaL_checkstring(state, 1);
    if (arguments < 2) {
        Poco::SharedPtr<LibHttpResponse> response = httpOf(context).get(url);
        lua_pushlstring(state, response->content.data(), response->content.size());
        return 1;
    }
    return startAsync(state, context, 2, pushHttpResult,
                      [&](Poco::SharedPtr<Callback> callback) { httpOf(context).getAsync(callback, url); });
}

int httpPost(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    const int arguments = lua_gettop(state);
    const std::string url = luaL_checkstring(state, 1);
    const std::string content = luaToString(state, 2);
    if (arguments < 3) {
        Poco::SharedPtr<LibHttpResponse> response = httpOf(context).post(url, content);
        lua_pushlstring(state, response->content.data(), response->content.size());
        return 1;
    }
    return startAsync(state, context, 3, pushHttpResult,
                      [&](Poco::SharedPtr<Callback> callback) { httpOf(context).postAsync(callback, url, content); });
}

void requireTable(lua_State* state, int index, const char* what)
{
    if (!lua_istable(state, index)) throw Poco::InvalidArgumentException(std::string(what) + " must be a table");
}

void setHeaders(lua_State* state, int index, Poco::Net::HTTPRequest& request)
{
    requireTable(state, index, "headers");
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        request.set(luaToString(state, -2), luaToString(state, -1));
        lua_pop(state, 1);
    }
}

// Builds the request of http.request from the options table at index 1; `address`
// receives the address the options give (the result table reports it).
Poco::SharedPtr<LibHttpRequest> buildRequest(lua_State* state, Poco::URI& address)
{
    requireTable(state, 1, "options");
    Poco::SharedPtr<LibHttpRequest> request(new LibHttpRequest);
    Poco::Net::HTTPRequest& http = request->request;
    http.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    http.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    http.setKeepAlive(true);
    http.set("User-Agent", "Zelvo Server");

    lua_pushnil(state);
    while (lua_next(state, 1) != 0) {
        const std::string key = luaToString(state, -2);
        const int value = lua_gettop(state);
        if (iequals(key, "method")) {
            http.setMethod(toUpper(luaToString(state, value)));
        } else if (iequals(key, "scheme")) {
            address.setScheme(luaToString(state, value));
        } else if (iequals(key, "host")) {
            address.setHost(luaToString(state, value));
        } else if (iequals(key, "port")) {
            address.setPort(static_cast<Poco::UInt16>(lua_tointeger(state, value)));
        } else if (iequals(key, "path")) {
            address.setPath(luaToString(state, value));
        } else if (iequals(key, "url")) {
            address = Poco::URI(luaToString(state, value));
        } else if (iequals(key, "mime")) {
            const std::string mime = luaToString(state, value);
            if (mime.empty()) http.erase(Poco::Net::HTTPMessage::CONTENT_TYPE);
            else http.setContentType(mime);
        } else if (iequals(key, "timeout")) {
            request->timeout = static_cast<int>(lua_tointeger(state, value));
        } else if (iequals(key, "connect")) {
            request->account = luaToString(state, value);
        } else if (iequals(key, "headers")) {
            setHeaders(state, value, http);
        } else if (iequals(key, "content")) {
            request->body = luaToString(state, value);
            http.setContentLength(static_cast<std::streamsize>(request->body.size()));
        }
        lua_pop(state, 1);
    }
    request->url = address.toString();
    return request;
}

int httpRequest(lua_State* state)
{
    InstanceContextPtr context = requireContext(state);
    Poco::URI address;
    Poco::SharedPtr<LibHttpRequest> request = buildRequest(state, address);
    if (lua_gettop(state) >= 2) {
        return startAsync(state, context, 2, pushHttpResponse,
                          [&](Poco::SharedPtr<Callback> callback) { httpOf(context).startTask(callback, request); });
    }
    const std::string method = request->request.getMethod();
    LibHttpResponse response;
    httpOf(context).perform(*request, response);
    lua_newtable(state);
    setString(state, "host", address.getHost());
    setInteger(state, "port", address.getPort());
    setString(state, "path", address.getPathAndQuery());
    setString(state, "method", toLower(method));
    setResponseFields(state, response);
    return 1;
}

// The text functions read one string and push a zero-terminated result.
template <std::string (*Convert)(const std::string&)>
int httpText(lua_State* state)
{
    const std::string result = Convert(luaL_checkstring(state, 1));
    lua_pushstring(state, result.c_str());
    return 1;
}

const luaL_Reg kHttpFunctions[] = {
    {"get", luaExceptionBarrier<httpGet>},
    {"post", luaExceptionBarrier<httpPost>},
    {"request", luaExceptionBarrier<httpRequest>},
    {"decode", luaExceptionBarrier<httpText<htmlDecode>>},
    {"encode", luaExceptionBarrier<httpText<htmlEncode>>},
    {"urlencode", luaExceptionBarrier<httpText<urlEncode>>},
    {"urlcomponentencode", luaExceptionBarrier<httpText<urlComponentEncode>>},
    {"urldecode", luaExceptionBarrier<httpText<urlDecode>>},
    {"discover", luaExceptionBarrier<discoverHosts>},
    {nullptr, nullptr},
};

} // namespace

int openHttpLibrary(lua_State* state)
{
    return registerLibrary(state, "http", kHttpFunctions);
}
