#include "App/EngineConfig2.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "App/UpdateChecker.h"
#include "Model/Utf8Text.h"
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

// How a setting is read where it is used.
enum class Reader
{
    Free,      // read by code that takes any value (or written by the server only)
    Guarded,   // a section whose absence would weaken security: an object, or null in a file
    Bool,      // asBool: a boolean, a number or null
    Number,    // asDouble (a port, checked further where it is bound)
    Int64,     // asInt64: a number in its range, a boolean or null
    Text,      // asString: any single value
    Password,  // text only: a number would be stored as its digits but read back as empty
    Mode,      // one of the security modes
    TextList,  // stringList: an array of single values (anything else reads as empty)
    Users      // users: an array of objects (or null) with text "username" and "password"
};

struct Setting
{
    const char* key;
    Reader reader;
};

// Every setting some part of the server reads, and the ones it writes outside the
// defaults. The sections of the defaults are found from the defaults themselves.
const Setting kSettings[] = {
    {"updates.auto-check", Reader::Bool},
    {"updates.last-check", Reader::Int64},
    {"updates.response", Reader::Free},
    {"updates.pending", Reader::Free},
    {"loader.disabled", Reader::TextList},
    {"loader.paths", Reader::TextList},
    {"loader.custom", Reader::Text},
    {"interfaces.tcp.enable", Reader::Bool},
    {"interfaces.tcp.port", Reader::Number},
    {"interfaces.udp.enable", Reader::Bool},
    {"interfaces.udp.port", Reader::Number},
    {"interfaces.http.enable", Reader::Bool},
    {"interfaces.http.port", Reader::Number},
    {"interfaces.http.address", Reader::Text},
    {"interfaces.bt.enable", Reader::Bool},
    {"interfaces.ad.enable", Reader::Bool},
    {"interfaces.ad.port", Reader::Number},
    {"interfaces.ad.mac", Reader::Text},
    {"security", Reader::Guarded},
    {"security.mode", Reader::Mode},
    {"security.password", Reader::Password},
    {"security.encryption", Reader::Bool},
    {"security.users", Reader::Users},
    {"log.enable", Reader::Bool},
    {"log.trace", Reader::Bool},
    {"log.path", Reader::Text},
    {"manager", Reader::Guarded},
    {"manager.enable", Reader::Bool},
    {"manager.remote", Reader::Bool},
    {"manager.login", Reader::Bool},
    {"manager.username", Reader::Text},
    {"manager.password", Reader::Password},
    {"manager.path", Reader::Text},
    {"advanced.debug", Reader::Bool},
    {"advanced.lan-ip", Reader::Text},
    {"advanced.wan-service", Reader::Text},
    {"advanced.account-service", Reader::Text},
    {"advanced.http-ca-file", Reader::Text},
};

const Setting* findSetting(const std::string& key)
{
    for (const Setting& setting : kSettings)
        if (key == setting.key)
            return &setting;
    return nullptr;
}

bool isSingleValue(const Json::Value& value)
{
    return !value.isArray() && !value.isObject();
}

bool isKnownMode(const Json::Value& value)
{
    if (!value.isString())
        return false;
    const std::string text = value.asString();
    return iequals(text, "none") || iequals(text, "anonymous") || iequals(text, "users");
}

// A value at a dotted key of document, through objects only; null when absent.
const Json::Value* findMember(const Json::Value& document, const std::string& key)
{
    const Json::Value* node = &document;
    std::string::size_type start = 0;
    for (;;)
    {
        if (!node->isObject())
            return nullptr;
        const std::string::size_type dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        node = node->find(part.data(), part.data() + part.size());
        if (!node || dot == std::string::npos)
            return node;
        start = dot + 1;
    }
}

std::string unknownNote(const std::string& key)
{
    return "setting \"" + key + "\" is not a setting of this server (misspelt?): nothing reads it";
}

// The sections of document against the defaults': a misspelt member is noted, a section
// given as anything but an object is ignored by the merge (noted), or refused where it
// is guarded. The members of "connect" (accounts) and of "interfaces" (the interfaces,
// which the manager names at every start) are the user's own names.
bool checkSections(const Json::Value& document, const Json::Value& defaults, const std::string& where,
                   bool fromFile, SettingFault& fault, std::vector<std::string>* notes)
{
    for (const std::string& name : document.getMemberNames())
    {
        const std::string here = where.empty() ? name : where + "." + name;
        const Json::Value& given = document[name];
        const Json::Value* expected = defaults.find(name.data(), name.data() + name.size());
        const Setting* setting = findSetting(here);
        if (!expected)
        {
            if (!setting && notes && where != "interfaces")
                notes->push_back(unknownNote(sanitizeUtf8(here)));
            continue;
        }
        if (!expected->isObject())
            continue;
        if (given.isObject())
        {
            if (here != "connect" && checkSections(given, *expected, here, fromFile, fault, notes))
                return true;
            continue;
        }
        if (given.isNull() && fromFile)
            continue;
        if (setting && setting->reader == Reader::Guarded)
        {
            fault = SettingFault{here, jsonTypeName(given), "an object"};
            return true;
        }
        if (!given.isNull() && notes)
            notes->push_back("setting \"" + here + "\" is " + jsonTypeName(given)
                             + ", not an object: it is ignored, and left out when the configuration is saved");
    }
    return false;
}

// A list given as one value reads as empty: said, as the one value is lost with it.
void noteSingleList(const std::string& key, const Json::Value& value, std::vector<std::string>* notes)
{
    if (notes && !value.isNull())
        notes->push_back("setting \"" + key + "\" is " + jsonTypeName(value) + ", not a list: it is read as empty");
}

bool checkUser(const std::string& key, const Json::Value& user, SettingFault& fault, std::vector<std::string>* notes)
{
    if (user.isNull())
        return false;
    if (!user.isObject())
    {
        fault = SettingFault{key, jsonTypeName(user), "an object"};
        return true;
    }
    for (const std::string& name : user.getMemberNames())
    {
        const Json::Value& value = user[name];
        const std::string here = key + "." + name;
        if (name == "username" && !isSingleValue(value))
        {
            fault = SettingFault{here, jsonTypeName(value), "a string"};
            return true;
        }
        if (name == "password" && !value.isString())
        {
            fault = SettingFault{here, jsonTypeName(value), "a string"};
            return true;
        }
        if (name != "username" && name != "password" && notes)
            notes->push_back(unknownNote(sanitizeUtf8(here)));
    }
    return false;
}

bool checkSetting(const Setting& setting, const Json::Value& value, SettingFault& fault,
                  std::vector<std::string>* notes)
{
    const std::string key = setting.key;
    const auto refuse = [&](const std::string& given, const char* expected) {
        fault = SettingFault{key, given, expected};
        return true;
    };
    switch (setting.reader)
    {
    case Reader::Free:
    case Reader::Guarded:
        return false;
    case Reader::Bool:
        return value.isString() || !isSingleValue(value) ? refuse(jsonTypeName(value), "a boolean") : false;
    case Reader::Number:
        return value.isString() || !isSingleValue(value) ? refuse(jsonTypeName(value), "a number") : false;
    case Reader::Int64:
        if (value.isString() || !isSingleValue(value))
            return refuse(jsonTypeName(value), "a number");
        try
        {
            value.asInt64();
        }
        catch (const Json::Exception&)
        {
            // Past the reader's range: it fails as on text.
            return refuse("the number " + valueText(value), "a number from -2^63 to 2^63-1");
        }
        return false;
    case Reader::Text:
        return isSingleValue(value) ? false : refuse(jsonTypeName(value), "a string");
    case Reader::Password:
        return value.isString() ? false : refuse(jsonTypeName(value), "a string");
    case Reader::Mode:
        return isKnownMode(value) ? false : refuse(valueText(value), "none, anonymous or users");
    case Reader::TextList:
        if (!value.isArray())
        {
            noteSingleList(key, value, notes);
            return false;
        }
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            if (!isSingleValue(value[i]))
            {
                fault = SettingFault{key + "[" + std::to_string(i) + "]", jsonTypeName(value[i]), "a string"};
                return true;
            }
        return false;
    case Reader::Users:
        if (!value.isArray())
        {
            noteSingleList(key, value, notes);
            return false;
        }
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            if (checkUser(key + "[" + std::to_string(i) + "]", value[i], fault, notes))
                return true;
        return false;
    }
    return false;
}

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

bool EngineConfig2::findFault(const Json::Value& document, bool fromFile, SettingFault& fault,
                              std::vector<std::string>* notes) const
{
    if (Config2::findFault(document, fromFile, fault, notes))
        return true;
    if (!document.isObject())
        return false;
    if (checkSections(document, defaults(), std::string(), fromFile, fault, notes))
        return true;
    for (const Setting& setting : kSettings)
    {
        const Json::Value* value = findMember(document, setting.key);
        if (value && checkSetting(setting, *value, fault, notes))
            return true;
    }
    return false;
}

std::vector<std::string> EngineConfig2::stringList(const char* key) const
{
    return stringList(std::string(key));
}
