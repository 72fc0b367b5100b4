#include "App/EngineConfig2.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "App/UpdateChecker.h"
#include "Util/StartingFolder.h"
#include "Util/StringUtils.h"

namespace
{

// The port numbers a setting may name: 16 bits, and 0 is no port (a bind to it takes
// whatever port the kernel gives, which no phone or browser could find).
const std::int64_t kMinPort = 1;
const std::int64_t kMaxPort = 65535;

// A value as a message shows it: its JSON text on one line ("anonymus" in quotes, true,
// 1e+30), so that a string "9600" and the number 9600 read differently.
std::string valueText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Enough for a number as a person writes it (9600.9, not 9600.8999999999996).
    builder["precision"] = 15;
    return Json::writeString(builder, value);
}

const char* const kSecurityModeKey = "security.mode";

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
    return securityMode(get(kSecurityModeKey));
}

std::string EngineConfig2::securityModeError() const
{
    const Json::Value value = get(kSecurityModeKey);
    if (value.isString())
    {
        const std::string text = value.asString();
        if (iequals(text, "none") || iequals(text, "anonymous") || iequals(text, "users"))
            return std::string();
    }
    return "setting \"" + std::string(kSecurityModeKey) + "\" is " + valueText(value)
        + ": not a known mode (none, anonymous or users), so security is off";
}

void EngineConfig2::logLoadWarnings() const
{
    Config2::logLoadWarnings();
    const std::string error = securityModeError();
    if (!error.empty())
        Poco::Logger::get("Alerts").error(error);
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
    // Only a whole number: a string, a boolean or null would convert (true to port 1,
    // null to 0) and a fraction would be cut. 9600.0 is the number 9600 and is taken.
    // Compared as a double, so that a number past the range of any integer type is
    // named like any other.
    if (!value.isIntegral() || value.asDouble() < kMinPort || value.asDouble() > kMaxPort)
        throw Poco::InvalidArgumentException("setting \"" + key + "\" is " + valueText(value)
                                             + ": a port is a number from " + std::to_string(kMinPort) + " to "
                                             + std::to_string(kMaxPort));
    return value.asInt();
}

std::string EngineConfig2::customFolder() const
{
    return StartingFolder::resolve(Poco::Path::expand(getString("loader.custom")));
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
