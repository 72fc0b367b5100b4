#include "App/EngineConfig2.h"

#include <Poco/Exception.h>

#include "App/UpdateChecker.h"
#include "Util/StringUtils.h"

namespace
{

// The port numbers a setting may name: 16 bits, and 0 is no port (a bind to it takes
// whatever port the kernel gives, which no phone or browser could find).
const std::int64_t kMinPort = 1;
const std::int64_t kMaxPort = 65535;

} // namespace

EngineConfig2::EngineConfig2()
{
    setDefault("general.auto-start", true);
    setDefault("general.welcome", true);
    setDefault("general.notifications", true);
    setDefault("general.icon", true);

    setDefault("updates.auto-check", true);
    setDefault("updates.last-check", Json::Value(Json::Int64(0)));
    setDefault("updates.ignore", -1);
    // "updates.response" has no default: absent (null) until the service answers.
    setDefault("updates.notify", false);
    setDefault("updates.host", UpdateChecker::kDefaultHost);

    setDefault("connect", Json::Value(Json::objectValue));

    setDefault("loader.watch", true);
    setDefault("loader.disabled", Json::Value(Json::arrayValue));
    setDefault("loader.custom", "");

    setDefault("interfaces.tcp.enable", true);
    setDefault("interfaces.tcp.port", 9512);
    setDefault("interfaces.udp.enable", true);
    setDefault("interfaces.udp.port", 9512);
    setDefault("interfaces.http.enable", true);
    setDefault("interfaces.http.port", 9510);
    setDefault("interfaces.http.address", "");
    setDefault("interfaces.bt.enable", true);
    setDefault("interfaces.ad.enable", true);
    setDefault("interfaces.ad.port", 9511);
    setDefault("interfaces.ad.mac", "");
    setDefault("interfaces.web.enable", true);

    setDefault("security.mode", "none");
    setDefault("security.password", "");
    setDefault("security.encryption", false);
    Json::Value admin(Json::objectValue);
    admin["username"] = "admin";
    admin["password"] = "";
    Json::Value users(Json::arrayValue);
    users.append(admin);
    setDefault("security.users", users);

    setDefault("log.enable", true);
    setDefault("log.trace", false);
    setDefault("log.dumps", true);
    setDefault("log.path", "");

    setDefault("manager.enable", true);
    setDefault("manager.remote", false);
    setDefault("manager.web", true);
    setDefault("manager.login", false);
    setDefault("manager.username", "admin");
    setDefault("manager.password", "");
    setDefault("manager.path", "");

    setDefault("input.screen-size", "1920x1080");

    setDefault("advanced.driver", true);
    setDefault("advanced.debug", false);
    setDefault("advanced.workers", 3);
    setDefault("advanced.lan-ip", "");
    // Empty: no public-address lookup.
    setDefault("advanced.wan-service", "");
    // Limits of every script call: run time in ms, Lua heap in MiB (0: none).
    setDefault("advanced.script-timeout", 10000);
    setDefault("advanced.script-memory", 256);
}

void EngineConfig2::changed(const Json::Value&)
{
}

int EngineConfig2::securityMode(const Json::Value& value)
{
    std::string text = value.asString();
    if (iequals(text, "none"))
        return SecurityNone;
    if (iequals(text, "anonymous"))
        return SecurityAnonymous;
    if (iequals(text, "users"))
        return SecurityUsers;
    return SecurityNone;
}

int EngineConfig2::securityMode() const
{
    return securityMode(get("security.mode"));
}

std::vector<UserCredential> EngineConfig2::users(const Json::Value& value)
{
    std::vector<UserCredential> list;
    if (!value.isArray())
        return list;
    for (const Json::Value& element : value)
    {
        UserCredential user;
        user.username = element["username"].asString();
        user.password = element["password"].asString();
        list.push_back(user);
    }
    return list;
}

std::vector<UserCredential> EngineConfig2::users() const
{
    return users(get("security.users"));
}

std::vector<std::string> EngineConfig2::stringList(const Json::Value& value)
{
    std::vector<std::string> list;
    if (!value.isArray())
        return list;
    for (const Json::Value& element : value)
        list.push_back(element.asString());
    return list;
}

std::vector<std::string> EngineConfig2::stringList(const std::string& key) const
{
    return stringList(get(key));
}

int EngineConfig2::port(const std::string& key) const
{
    const Json::Value value = get(key);
    // Read wide, so that a number past the range of int is named like any other.
    const std::int64_t number = value.asInt64();
    if (number < kMinPort || number > kMaxPort)
        throw Poco::InvalidArgumentException("setting \"" + key + "\" is " + std::to_string(number)
                                             + ": a port is a number from " + std::to_string(kMinPort) + " to "
                                             + std::to_string(kMaxPort));
    return static_cast<int>(number);
}

std::vector<std::string> EngineConfig2::unknownInterfaces() const
{
    const Json::Value known = getDefault("interfaces");
    const Json::Value given = get("interfaces");
    std::vector<std::string> unknown;
    if (!given.isObject())
        return unknown;
    for (const std::string& name : given.getMemberNames())
        if (!known.isObject() || !known.isMember(name))
            unknown.push_back(name);
    return unknown;
}

std::vector<std::string> EngineConfig2::stringList(const char* key) const
{
    return stringList(std::string(key));
}
