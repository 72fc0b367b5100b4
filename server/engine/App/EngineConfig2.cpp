#include "App/EngineConfig2.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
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

using Reader = SettingKind;

// Every setting some part of the server reads, and the ones it writes outside the
// defaults, in the order of Setting. The sections of the defaults are found from the
// defaults themselves.
const std::vector<SettingEntry> kSettings = {
    {Setting::UpdatesAutoCheck, "updates.auto-check", Reader::Bool},
    {Setting::UpdatesLastCheck, "updates.last-check", Reader::Int64},
    {Setting::UpdatesResponse, "updates.response", Reader::Free},
    {Setting::UpdatesPending, "updates.pending", Reader::Free},
    {Setting::UpdatesHost, "updates.host", Reader::Text},
    {Setting::Connect, "connect", Reader::Free},
    {Setting::LoaderDisabled, "loader.disabled", Reader::TextList},
    {Setting::LoaderPaths, "loader.paths", Reader::TextList},
    {Setting::LoaderCustom, "loader.custom", Reader::Text},
    {Setting::TcpEnable, "interfaces.tcp.enable", Reader::Bool},
    {Setting::TcpPort, "interfaces.tcp.port", Reader::Port},
    {Setting::UdpEnable, "interfaces.udp.enable", Reader::Bool},
    {Setting::UdpPort, "interfaces.udp.port", Reader::Port},
    {Setting::HttpEnable, "interfaces.http.enable", Reader::Bool},
    {Setting::HttpPort, "interfaces.http.port", Reader::Port},
    {Setting::HttpAddress, "interfaces.http.address", Reader::Text},
    {Setting::BtEnable, "interfaces.bt.enable", Reader::Bool},
    {Setting::AdEnable, "interfaces.ad.enable", Reader::Bool},
    {Setting::AdPort, "interfaces.ad.port", Reader::Port},
    {Setting::AdMac, "interfaces.ad.mac", Reader::Text},
    {Setting::Security, "security", Reader::Guarded},
    {Setting::SecurityMode, "security.mode", Reader::Mode},
    {Setting::SecurityPassword, "security.password", Reader::Password},
    {Setting::SecurityEncryption, "security.encryption", Reader::Bool},
    {Setting::SecurityUsers, "security.users", Reader::Users},
    {Setting::LogEnable, "log.enable", Reader::Bool},
    {Setting::LogTrace, "log.trace", Reader::Bool},
    {Setting::LogPath, "log.path", Reader::Text},
    {Setting::Manager, "manager", Reader::Guarded},
    {Setting::ManagerEnable, "manager.enable", Reader::Bool},
    {Setting::ManagerRemote, "manager.remote", Reader::Bool},
    {Setting::ManagerLogin, "manager.login", Reader::Bool},
    {Setting::ManagerUsername, "manager.username", Reader::Text},
    {Setting::ManagerPassword, "manager.password", Reader::Password},
    {Setting::ManagerPath, "manager.path", Reader::Text},
    {Setting::InputScreenSize, "input.screen-size", Reader::ScreenSize},
    {Setting::AdvancedDebug, "advanced.debug", Reader::Bool},
    {Setting::LanIp, "advanced.lan-ip", Reader::Text},
    {Setting::WanService, "advanced.wan-service", Reader::Text},
    {Setting::AccountService, "advanced.account-service", Reader::Text},
    {Setting::HttpCaFile, "advanced.http-ca-file", Reader::Text},
    {Setting::ScriptTimeout, "advanced.script-timeout", Reader::Amount},
    {Setting::ScriptMemory, "advanced.script-memory", Reader::Amount},
};

const SettingEntry* findSetting(const std::string& key)
{
    for (const SettingEntry& setting : kSettings)
        if (key == setting.key)
            return &setting;
    return nullptr;
}

// "<width>x<height>", each a whole number from 1 to 65535 of at most five digits: the
// form the uinput back end sizes its pointer from.
bool isScreenSize(const std::string& text)
{
    const auto dimension = [&text](std::size_t& at) {
        const std::size_t start = at;
        long number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5)
            number = number * 10 + (text[at++] - '0');
        return at > start && number >= 1 && number <= 65535;
    };
    std::size_t at = 0;
    return dimension(at) && at < text.size() && text[at++] == 'x' && dimension(at) && at == text.size();
}

// A time or size as its readers take it: a number, or a text that reads as one (the
// script limits parse text), from 0 on.
bool isAmount(const Json::Value& value)
{
    double number = -1;
    if (value.isNumeric())
        number = value.asDouble();
    else if (!value.isString() || !Poco::NumberParser::tryParseFloat(value.asString(), number))
        return false;
    return number >= 0;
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

// A name no part of the server reads: a warning in `notes` and the key in `unknown`,
// each when given.
void noteUnknown(const std::string& key, std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    const std::string shown = sanitizeUtf8(key);
    if (notes)
        notes->push_back("setting \"" + shown + "\" is not a setting of this server (misspelt?): nothing reads it");
    if (unknown)
        unknown->push_back(shown);
}

// The sections of document against the defaults': a misspelt member is noted, a section
// given as anything but an object is ignored by the merge (noted), or refused where it
// is guarded. The members of "connect" (accounts) and of "interfaces" (the interfaces,
// which the manager names at every start) are the user's own names.
bool checkSections(const Json::Value& document, const Json::Value& defaults, const std::string& where,
                   bool fromFile, SettingFault& fault, std::vector<std::string>* notes,
                   std::vector<std::string>* unknown)
{
    for (const std::string& name : document.getMemberNames())
    {
        const std::string here = where.empty() ? name : where + "." + name;
        const Json::Value& given = document[name];
        const Json::Value* expected = defaults.find(name.data(), name.data() + name.size());
        const SettingEntry* setting = findSetting(here);
        if (!expected)
        {
            // The members of "interfaces" go unwarned in the file: the manager names them.
            if (!setting)
                noteUnknown(here, where != "interfaces" ? notes : nullptr, unknown);
            continue;
        }
        if (!expected->isObject())
            continue;
        if (given.isObject())
        {
            if (here != "connect" && checkSections(given, *expected, here, fromFile, fault, notes, unknown))
                return true;
            continue;
        }
        if (given.isNull() && fromFile)
            continue;
        if (setting && setting->kind == Reader::Guarded)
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

bool checkUser(const std::string& key, const Json::Value& user, SettingFault& fault, std::vector<std::string>* notes,
               std::vector<std::string>* unknown)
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
        if (name != "username" && name != "password")
            noteUnknown(here, notes, unknown);
    }
    return false;
}

bool checkSetting(const SettingEntry& setting, const Json::Value& value, SettingFault& fault,
                  std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    const std::string key = setting.key;
    const auto refuse = [&](const std::string& given, const char* expected) {
        fault = SettingFault{key, given, expected};
        return true;
    };
    // A value as a refusal shows it: a number or text as written, anything else by its type.
    const std::string shown = value.isNumeric() || value.isString() ? valueText(value) : jsonTypeName(value);
    switch (setting.kind)
    {
    case Reader::Free:
    case Reader::Guarded:
        return false;
    case Reader::Bool:
        return value.isString() || !isSingleValue(value) ? refuse(jsonTypeName(value), "a boolean") : false;
    case Reader::Port:
        return value.isString() || !isSingleValue(value) ? refuse(jsonTypeName(value), "a number") : false;
    // null reads as the built-in value there.
    case Reader::Amount:
        return value.isNull() || isAmount(value) ? false : refuse(shown, "a number from 0");
    case Reader::ScreenSize:
        return value.isNull() || (value.isString() && (value.asString().empty() || isScreenSize(value.asString())))
            ? false
            : refuse(shown, "a size written <width>x<height>");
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
            if (checkUser(key + "[" + std::to_string(i) + "]", value[i], fault, notes, unknown))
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
    return securityMode(value(Setting::SecurityMode));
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
    return users(value(Setting::SecurityUsers));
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
    return StartingFolder::resolve(Poco::Path::expand(text(Setting::LoaderCustom)));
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
                              std::vector<std::string>* notes, std::vector<std::string>* unknown) const
{
    if (Config2::findFault(document, fromFile, fault, notes, unknown))
        return true;
    if (!document.isObject())
        return false;
    if (checkSections(document, defaults(), std::string(), fromFile, fault, notes, unknown))
        return true;
    for (const SettingEntry& setting : kSettings)
    {
        const Json::Value* value = findMember(document, setting.key);
        if (value && checkSetting(setting, *value, fault, notes, unknown))
            return true;
    }
    return false;
}

bool EngineConfig2::loginWithoutPassword(const Json::Value& values)
{
    const Json::Value* login = findMember(values, entry(Setting::ManagerLogin).key);
    const Json::Value* password = findMember(values, entry(Setting::ManagerPassword).key);
    const bool on = login && (login->isBool() || login->isNumeric()) && login->asBool();
    return on && (!password || !password->isString() || password->asString().empty());
}

bool EngineConfig2::findValuesFault(const Json::Value& values, SettingFault& fault) const
{
    if (!loginWithoutPassword(values))
        return false;
    fault = SettingFault{entry(Setting::ManagerPassword).key, "empty (or could not be read)",
                         "a password, as \"manager.login\" is on (the login would refuse every request)"};
    return true;
}

const std::vector<SettingEntry>& EngineConfig2::settings()
{
    return kSettings;
}

const SettingEntry& EngineConfig2::entry(Setting setting)
{
    return kSettings.at(static_cast<std::size_t>(setting));
}

namespace
{

const SettingEntry& readAs(Setting setting, std::initializer_list<SettingKind> kinds, const char* accessor)
{
    const SettingEntry& found = EngineConfig2::entry(setting);
    for (SettingKind kind : kinds)
        if (found.kind == kind)
            return found;
    throw Poco::LogicException(std::string("setting \"") + found.key + "\" is not read by " + accessor);
}

} // namespace

Json::Value EngineConfig2::value(Setting setting) const
{
    return get(entry(setting).key);
}

bool EngineConfig2::flag(Setting setting) const
{
    return get(readAs(setting, {SettingKind::Bool}, "flag").key).asBool();
}

std::string EngineConfig2::text(Setting setting) const
{
    const SettingEntry& found =
        readAs(setting, {SettingKind::Text, SettingKind::ScreenSize, SettingKind::Password, SettingKind::Mode}, "text");
    return get(found.key).asString();
}

std::vector<std::string> EngineConfig2::stringList(Setting setting) const
{
    return stringList(get(readAs(setting, {SettingKind::TextList}, "stringList").key));
}

bool EngineConfig2::has(Setting setting) const
{
    return has(entry(setting).key);
}

int EngineConfig2::port(Setting setting) const
{
    return port(readAs(setting, {SettingKind::Port}, "port").key);
}

std::vector<std::string> EngineConfig2::stringList(const char* key) const
{
    return stringList(std::string(key));
}
