#include "App/EngineConfig2.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>

#include "App/DocumentWalk.h"
#include "App/UpdateChecker.h"
#include "Model/Utf8Text.h"
#include "Util/ScreenSizeText.h"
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

// A setting the constructor creates no default for.
struct NoDefault
{
};

// The built-in list of users: the one account "admin" without a password.
Json::Value defaultUsers()
{
    Json::Value admin(Json::objectValue);
    admin["username"] = "admin";
    admin["password"] = "";
    Json::Value users(Json::arrayValue);
    users.append(admin);
    return users;
}

SettingEntry makeEntry(Setting setting, const char* key, SettingKind kind, NoDefault)
{
    return SettingEntry{setting, key, kind, false, Json::Value()};
}

template <typename Value>
SettingEntry makeEntry(Setting setting, const char* key, SettingKind kind, const Value& fallback)
{
    return SettingEntry{setting, key, kind, true, Json::Value(fallback)};
}

// The table, in the order of Setting.
const std::vector<SettingEntry> kSettings = {
#define ZR_SETTING_ENTRY(name, key, kind, fallback) makeEntry(Setting::name, key, Reader::kind, fallback),
    ZR_SETTINGS(ZR_SETTING_ENTRY)
#undef ZR_SETTING_ENTRY
};

const SettingEntry* findSetting(const std::string& key)
{
    for (const SettingEntry& setting : kSettings)
        if (key == setting.key)
            return &setting;
    return nullptr;
}

bool isScreenSize(const std::string& text)
{
    ScreenSize size;
    return parseScreenSize(text, size);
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

// The value `values` (a whole configuration) gives `setting`: its built-in value where it
// gives none, or null.
Json::Value settingIn(const Json::Value& values, Setting setting)
{
    const SettingEntry& found = EngineConfig2::entry(setting);
    const Json::Value* value = findMember(values, found.key);
    return value && !value->isNull() ? *value : found.fallback;
}

// A name no part of the server reads: a warning in `notes` and the key in `unknown`,
// each when given.
void noteUnknown(const std::string& key, std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    const std::string shown = escapeMalformedUtf8(key);
    if (notes)
        notes->push_back("setting \"" + shown + "\" is not a setting of this server (misspelt?): nothing reads it");
    if (unknown)
        unknown->push_back(shown);
}

// A list given as one text reads as empty: said, as the one value is lost with it.
void noteSingleList(const std::string& key, const Json::Value& value, std::vector<std::string>* notes)
{
    if (notes)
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

bool checkSetting(const SettingEntry& setting, const Json::Value& value, bool fromFile, SettingFault& fault,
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
    case Reader::Unread:
    case Reader::Free:
        return false;
    case Reader::Guarded:
        return value.isObject() || (value.isNull() && fromFile) ? false : refuse(jsonTypeName(value), "an object");
    case Reader::Bool:
        return value.isString() || !isSingleValue(value) ? refuse(jsonTypeName(value), "a boolean") : false;
    // A socket would take a port modulo 65536 (70000 is 4464, and 0 is any free port), a
    // fraction would be cut and a boolean or null read as 1 or 0.
    case Reader::Port:
        return value.isIntegral() && value.asDouble() >= kMinPort && value.asDouble() <= kMaxPort
            ? false
            : refuse(shown, "a port (a whole number from 1 to 65535)");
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
    // One text, or null, reads as an empty list; anything else would be stored where a
    // later list could not replace it (an object is merged member by member).
    case Reader::TextList:
        if (value.isString())
            noteSingleList(key, value, notes);
        if (value.isString() || value.isNull())
            return false;
        if (!value.isArray())
            return refuse(jsonTypeName(value), "a list");
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            if (!isSingleValue(value[i]))
            {
                fault = SettingFault{key + "[" + std::to_string(i) + "]", jsonTypeName(value[i]), "a string"};
                return true;
            }
        return false;
    case Reader::Users:
        if (value.isString())
            noteSingleList(key, value, notes);
        if (value.isString() || value.isNull())
            return false;
        if (!value.isArray())
            return refuse(jsonTypeName(value), "a list");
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
    for (const SettingEntry& setting : kSettings)
        if (setting.hasDefault)
            setDefault(setting.key, setting.fallback);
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
    const Json::Value defaults = this->defaults();
    return !walkDocument(document, [&](const DocumentNode& node, const Json::Value& value, const Json::Value&) {
        // The items of a list are checked with their setting.
        if (node.item)
            return WalkStep::Over;
        if (const SettingEntry* setting = findSetting(node.path))
        {
            if (checkSetting(*setting, value, fromFile, fault, notes, unknown))
                return WalkStep::Stop;
            return setting->kind == Reader::Guarded && value.isObject() ? WalkStep::Into : WalkStep::Over;
        }
        const Json::Value* expected = findMember(defaults, node.path);
        if (!expected)
        {
            // The members of "interfaces" go unwarned in the file: the manager names them
            // at every start (unknownInterfaces).
            const bool interface = node.path.rfind("interfaces.", 0) == 0 && node.path.find('.', 11) == std::string::npos;
            noteUnknown(node.path, interface ? nullptr : notes, unknown);
            return WalkStep::Over;
        }
        if (!expected->isObject())
            return WalkStep::Over;
        if (value.isObject())
            return WalkStep::Into;
        // A section given as anything but an object is left out by the merge.
        if (!value.isNull() && notes)
            notes->push_back("setting \"" + node.path + "\" is " + jsonTypeName(value)
                             + ", not an object: it is ignored, and left out when the configuration is saved");
        return WalkStep::Over;
    });
}

std::string EngineConfig2::httpAccessFault(const Json::Value& values, bool atStart)
{
    const Json::Value login = settingIn(values, Setting::ManagerLogin);
    const Json::Value password = settingIn(values, Setting::ManagerPassword);
    // Read as the login reads them: what is no boolean turns the login on.
    const bool on = !(login.isBool() || login.isNumeric()) || login.asBool();
    const bool hasPassword = password.isString() && !password.asString().empty();
    if (on && !hasPassword && !atStart)
        return "manager.login is on, but manager.password is empty: the login would refuse every request, the "
               "one that would undo it included; post the login with its password";
    if (on && !hasPassword)
        return "manager.login is on, but manager.password is empty or could not be read (a password typed into "
               "the file in clear is not read: passwords are read only as the server stored them, encrypted): "
               "the login would refuse every request. Turn it off in the configuration file "
               "(\"manager\": {\"login\": false}), start again, and post the login with its password to the "
               "system API (\"manager\": {\"login\": true, \"password\": \"...\"}), as the README's "
               "\"Turning security on\" shows";
    if (on)
        return std::string();
    const Json::Value address = settingIn(values, Setting::HttpAddress);
    const std::string host = address.isString() || address.isNumeric() ? address.asString() : std::string();
    const Json::Value remote = settingIn(values, Setting::ManagerRemote);
    const bool remoteOn = (remote.isBool() || remote.isNumeric()) && remote.asBool();
    bool beyond = host.empty() && remoteOn;
    if (!host.empty())
    {
        try
        {
            beyond = !Poco::Net::SocketAddress(host, 0).host().isLoopback();
        }
        catch (const Poco::Exception&)
        {
            // An address that does not resolve is refused by the bind, with its own reason.
        }
    }
    if (!beyond)
        return std::string();
    return (host.empty() ? std::string("manager.remote is true")
                         : "interfaces.http.address is " + host + ", beyond this computer")
        + ": serving the network needs the manager login (manager.login true and a manager.password)";
}

std::string EngineConfig2::phonesRefused() const
{
    const int mode = securityMode();
    if (mode == SecurityNone)
        return std::string();
    for (const UserCredential& user : users())
        if (!user.password.empty())
            return std::string();
    const std::string how = "set one through the system API (POST /system/config), as the README's \"Turning "
                            "security on\" shows; a password typed into the file in clear is not read";
    if (mode == SecurityUsers)
        return "Every phone is refused: security.mode is \"users\" and no account of security.users has a "
               "password (or its password could not be read): " + how + ".";
    if (!text(Setting::SecurityPassword).empty())
        return std::string();
    return "Every phone is refused: security.mode is \"anonymous\" and security.password is empty (or could not "
           "be read), and no account of security.users has a password: " + how + ".";
}

std::string EngineConfig2::unknownInterfaceText(const std::string& name)
{
    return "The setting \"interfaces." + name + "\" names no interface and is ignored; the interfaces are tcp, "
           "udp, http, ad (discovery) and bt (Bluetooth).";
}

std::string EngineConfig2::valuesFault(const Json::Value& values) const
{
    const std::string access = httpAccessFault(values, false);
    return access.empty() ? portClash(values) : access;
}

std::string EngineConfig2::portClash(const Json::Value& values)
{
    const auto member = [&values](Setting setting) { return settingIn(values, setting); };
    struct Pair
    {
        Setting enable, port, otherEnable, otherPort;
        const char* transport;
    };
    const Pair pairs[] = {
        {Setting::TcpEnable, Setting::TcpPort, Setting::HttpEnable, Setting::HttpPort, "TCP"},
        {Setting::UdpEnable, Setting::UdpPort, Setting::AdEnable, Setting::AdPort, "UDP"},
    };
    for (const Pair& pair : pairs)
    {
        // Ports and switches are of their kinds by now: the kind check comes first.
        const Json::Value port = member(pair.port), other = member(pair.otherPort);
        if (!port.isNumeric() || !other.isNumeric() || port.asDouble() != other.asDouble() ||
            !member(pair.enable).asBool() || !member(pair.otherEnable).asBool())
            continue;
        return std::string("settings \"") + entry(pair.port).key + "\" and \"" + entry(pair.otherPort).key +
               "\" are both " + std::to_string(port.asLargestInt()) + ": two interfaces cannot listen on one " +
               pair.transport + " port";
    }
    return std::string();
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
