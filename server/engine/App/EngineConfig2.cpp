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

// The three mode words in any case; "" and null read as none.
bool isKnownMode(const Json::Value& value)
{
    if (value.isNull())
        return true;
    if (!value.isString())
        return false;
    const std::string text = value.asString();
    return text.empty() || iequals(text, "none") || iequals(text, "anonymous") || iequals(text, "users");
}

// A number as jsoncpp reads a whole number within 64 bits (1e3 and 0.1 are read as
// doubles, 99999999999999999999 too): its decimal text is the number as written.
bool isWholeNumber(const Json::Value& value)
{
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// The settings that close something: a form of them the start cannot read as written
// must not leave them open. A section's key stands for every setting in it.
const char* const kClosingSettings[] = {
    "security.mode", "security.password", "security.users", "security.encryption", "manager.login",
    "manager.password", "manager.enable", "interfaces.tcp.enable", "interfaces.udp.enable",
    "interfaces.http.enable", "interfaces.bt.enable", "interfaces.ad.enable"};

// The closing setting that `key` spells (the setting itself, a section holding it, or a
// place inside it); empty when none.
std::string closingSettingSpelt(const std::string& key)
{
    for (const char* closing : kClosingSettings)
    {
        const std::string setting = closing;
        if (key == setting || setting.rfind(key + ".", 0) == 0 || key.rfind(setting + ".", 0) == 0)
            return setting;
    }
    return std::string();
}

// The switches that keep an interface from listening: what is no boolean reads as off.
bool isInterfaceSwitch(Setting setting)
{
    switch (setting)
    {
    case Setting::TcpEnable:
    case Setting::UdpEnable:
    case Setting::HttpEnable:
    case Setting::BtEnable:
    case Setting::AdEnable:
    case Setting::ManagerEnable:
        return true;
    default:
        return false;
    }
}

bool isPort(const Json::Value& value)
{
    return value.isIntegral() && value.asDouble() >= kMinPort && value.asDouble() <= kMaxPort;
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

// A name no part of the server reads: the reason in `unknown`, and with what follows in
// `notes`, each when given.
void noteUnread(const std::string& reason, std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    if (notes)
        notes->push_back(reason + ": nothing reads it");
    if (unknown)
        unknown->push_back(reason);
}

void noteUnknown(const std::string& key, std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    noteUnread("setting \"" + escapeMalformedUtf8(key) + "\" is not a setting of this server (misspelt?)", notes,
               unknown);
}

// One member name holding a dot: the setting it spells is nested members, never one name.
void noteDotted(const DocumentNode& node, std::vector<std::string>* notes, std::vector<std::string>* unknown)
{
    const std::string parent = node.path.substr(0, node.path.size() - node.name.size());
    std::string nested;
    std::string closing;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type dot = node.path.find('.', start);
        nested += "{\"" + node.path.substr(start, dot == std::string::npos ? std::string::npos : dot - start) + "\": ";
        closing += "}";
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    const std::string where = parent.empty() ? std::string("at the top level")
                                             : "of \"" + parent.substr(0, parent.size() - 1) + "\"";
    noteUnread("member \"" + escapeMalformedUtf8(node.name) + "\" " + where
                   + " is one name holding a dot, not the setting \"" + escapeMalformedUtf8(node.path)
                   + "\" (write it nested: " + escapeMalformedUtf8(nested) + "..." + closing + ")",
               notes, unknown);
}

// What a start does with a value the system API would refuse.
enum class AtStart
{
    Read,      // read as it is, as an earlier version read it (a reader of its own says more)
    Kept,      // kept, read otherwise than written: `reading` says how
    LeftOut,   // left out: the built-in value applies
    Replaced,  // items of a list left out: `replacement` is what is kept
    Refused    // going on would open what should stay closed: the start ends
};

// How one value of a setting is read in both readings: `fault` (its key empty when the
// value is read as written) is why the system API refuses it, `start` what a start does.
struct Verdict
{
    SettingFault fault;
    AtStart start = AtStart::Read;
    std::string reading;
    Json::Value replacement;
};

Verdict unfit(const std::string& key, const std::string& given, const std::string& expected, AtStart start,
              const std::string& reading = std::string())
{
    return Verdict{SettingFault{key, given, expected}, start, reading, Json::Value()};
}

// One entry of security.users: a null entry reads as an empty account; one that is no
// object, or a name that is no single value, cannot be read (left out of the list at a
// start); a password that is an object or array cannot be read as text.
Verdict judgeUser(const std::string& key, const Json::Value& user, std::vector<std::string>* notes,
                  std::vector<std::string>* unknown)
{
    if (user.isNull())
        return Verdict();
    if (!user.isObject())
        return unfit(key, jsonTypeName(user), "an object", AtStart::Replaced);
    Verdict verdict;
    for (const std::string& name : user.getMemberNames())
    {
        const Json::Value& value = user[name];
        const std::string here = key + "." + name;
        if (name == "username" && !isSingleValue(value))
            return unfit(here, jsonTypeName(value), "a string", AtStart::Replaced);
        if (name == "password" && !isSingleValue(value))
            return unfit(here, jsonTypeName(value), "a string", AtStart::Refused);
        // Read as the decryption reads it: a boolean becomes the empty text, and says so.
        if (name == "password" && value.isBool() && verdict.fault.key.empty())
            verdict = unfit(here, jsonTypeName(value), "a string", AtStart::Read);
        // A number is taken as its decimal text only where it is a whole one.
        if (name == "password" && value.isNumeric() && !isWholeNumber(value) && verdict.fault.key.empty())
            verdict = unfit(here, "the number " + valueText(value), "a string, or a whole number within 64 bits",
                            AtStart::Read);
        if (name != "username" && name != "password")
            noteUnknown(here, notes, unknown);
    }
    return verdict;
}

// A list of texts (items of `kind` TextList) or of accounts (Users): a list as written,
// or null; one value reads as empty and is kept; an object, which no later list could
// replace (an object is merged member by member), is left out; an item that cannot be
// read is left out of the list.
Verdict judgeList(const SettingEntry& setting, const Json::Value& value, std::vector<std::string>* notes,
                  std::vector<std::string>* unknown)
{
    const std::string key = setting.key;
    if (value.isNull())
        return Verdict();
    if (value.isObject())
        return unfit(key, jsonTypeName(value), "a list", AtStart::LeftOut);
    if (!value.isArray())
        return unfit(key, jsonTypeName(value), "a list", AtStart::Kept, "it is read as empty");
    Verdict verdict;
    Json::Value kept(Json::arrayValue);
    bool shortened = false;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i)
    {
        const std::string here = key + "[" + std::to_string(i) + "]";
        const Verdict item = setting.kind == SettingKind::Users ? judgeUser(here, value[i], notes, unknown)
            : isSingleValue(value[i])                           ? Verdict()
                                                                : unfit(here, jsonTypeName(value[i]), "a string",
                                                                        AtStart::Replaced);
        if (item.start == AtStart::Refused)
            return item;
        if (item.start == AtStart::Replaced)
            shortened = true;
        else
            kept.append(value[i]);
        if (verdict.fault.key.empty() || (item.start == AtStart::Replaced && verdict.start != AtStart::Replaced))
            verdict = item;
    }
    if (shortened)
    {
        verdict.reading = "it is left out of the list";
        verdict.replacement = kept;
    }
    return verdict;
}

Verdict judgeSetting(const SettingEntry& setting, const Json::Value& value, std::vector<std::string>* notes,
                     std::vector<std::string>* unknown)
{
    const std::string key = setting.key;
    // A value as a refusal shows it: a number or text as written, anything else by its type.
    const std::string shown = value.isNumeric() || value.isString() ? valueText(value) : jsonTypeName(value);
    const std::string type = jsonTypeName(value);
    switch (setting.kind)
    {
    case Reader::Unread:
    case Reader::Free:
        return Verdict();
    // Merged over the built-in section, anything but an object would leave it as built in:
    // security off, the manager open. null merges nothing, and is taken from a file only.
    case Reader::Guarded:
        return value.isObject() ? Verdict()
                                : unfit(key, type, "an object", value.isNull() ? AtStart::Read : AtStart::Refused);
    case Reader::Bool:
        if (!value.isString() && isSingleValue(value))
            return Verdict();
        // The text "true" or "false", as people write it: the boolean it spells.
        if (value.isString() && (iequals(value.asString(), "true") || iequals(value.asString(), "false")))
        {
            const bool spelt = iequals(value.asString(), "true");
            Verdict verdict = unfit(key, type, "a boolean", AtStart::Replaced,
                                    std::string("it is read as ") + (spelt ? "true" : "false"));
            verdict.replacement = spelt;
            return verdict;
        }
        // A switch left out would be on: read as off, the interface stays stopped.
        if (isInterfaceSwitch(setting.setting))
        {
            Verdict verdict = unfit(key, type, "a boolean", AtStart::Replaced,
                                    "it is read as false, and its interface does not start");
            verdict.replacement = false;
            return verdict;
        }
        // The login reads what is no boolean as on, so kept it stays closed; encryption
        // left out would be off.
        if (setting.setting == Setting::ManagerLogin)
            return unfit(key, type, "a boolean", AtStart::Kept, "it is read as on");
        return unfit(key, type, "a boolean",
                     setting.setting == Setting::SecurityEncryption ? AtStart::Refused : AtStart::LeftOut);
    // A socket would take a port modulo 65536 (70000 is 4464, and 0 is any free port), a
    // fraction would be cut and a boolean or null read as 1 or 0: the interface's start
    // refuses it, and stays stopped, as it did before.
    case Reader::Port:
        return isPort(value) ? Verdict()
                             : unfit(key, shown, "a port (a whole number from 1 to 65535)", AtStart::Kept,
                                     "its interface does not start");
    // null reads as the built-in value there.
    case Reader::Amount:
        return value.isNull() || isAmount(value) ? Verdict() : unfit(key, shown, "a number from 0", AtStart::LeftOut);
    case Reader::ScreenSize:
        return value.isNull() || (value.isString() && (value.asString().empty() || isScreenSize(value.asString())))
            ? Verdict()
            : unfit(key, shown, "a size written <width>x<height>", AtStart::LeftOut);
    case Reader::Int64:
        if (value.isString() || !isSingleValue(value))
            return unfit(key, type, "a number", AtStart::LeftOut);
        try
        {
            value.asInt64();
        }
        catch (const Json::Exception&)
        {
            // Past the reader's range: it fails as on text.
            return unfit(key, "the number " + valueText(value), "a number from -2^63 to 2^63-1", AtStart::LeftOut);
        }
        return Verdict();
    // A reader of a path or a name would cut the text at a zero byte.
    case Reader::Text:
        if (!isSingleValue(value))
            return unfit(key, type, "a string", AtStart::LeftOut);
        return value.isString() && value.asString().find('\0') != std::string::npos
            ? unfit(key, "a text holding a zero byte", "a text without one", AtStart::LeftOut)
            : Verdict();
    // A number is posted as its decimal text (secretsAsText); in a file, a number or a
    // boolean does not decrypt and reads as empty, which the decryption says.
    case Reader::Password:
        if (value.isString() || value.isNull() || isWholeNumber(value))
            return Verdict();
        if (value.isNumeric())
            return unfit(key, "the number " + valueText(value), "a string, or a whole number within 64 bits",
                         AtStart::Read);
        return unfit(key, type, "a string", value.isBool() ? AtStart::Read : AtStart::Refused);
    case Reader::Mode:
        return isKnownMode(value) ? Verdict()
                                  : unfit(key, isSingleValue(value) ? valueText(value) : type,
                                          "none, anonymous or users", AtStart::Refused);
    case Reader::TextList:
    case Reader::Users:
        return judgeList(setting, value, notes, unknown);
    }
    return Verdict();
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
    // A name holding a dot is named by the load's warnings, as one name.
    for (const std::string& name : given.getMemberNames())
        if (name.find('.') == std::string::npos && (!known.isObject() || !known.isMember(name)))
            unknown.push_back(name);
    return unknown;
}

bool EngineConfig2::findFault(Json::Value& document, Reading reading, SettingFault& fault,
                              std::vector<std::string>* notes, std::vector<std::string>* unknown) const
{
    if (Config2::findFault(document, reading, fault, notes, unknown))
        return true;
    if (!document.isObject())
        return false;
    const Json::Value defaults = this->defaults();
    return !walkDocument(document, [&](const DocumentNode& node, Json::Value& value, Json::Value& holder) {
        // The items of a list are checked with their setting.
        if (node.item)
            return WalkStep::Over;
        if (node.name.find('.') != std::string::npos)
        {
            // Ignored, a closing setting spelt so would stay open: the start ends.
            std::string closing = closingSettingSpelt(node.path);
            if (closing.empty())
                closing = closingSettingSpelt(node.name);
            noteDotted(node, notes, unknown);
            if (reading == Reading::Start && !closing.empty())
            {
                const std::string parent = node.path.substr(0, node.path.size() - node.name.size());
                fault = SettingFault{closing,
                                     "written as the one name \"" + escapeMalformedUtf8(node.name) + "\" "
                                         + (parent.empty() ? std::string("at the top level")
                                                           : "in \"" + parent.substr(0, parent.size() - 1) + "\""),
                                     "nested members (\"security\": {\"mode\": ...} for \"security.mode\")"};
                return WalkStep::Stop;
            }
            return WalkStep::Over;
        }
        if (const SettingEntry* setting = findSetting(node.path))
        {
            const Verdict verdict = judgeSetting(*setting, value, notes, unknown);
            if (!verdict.fault.key.empty() && (reading == Reading::Posted || verdict.start == AtStart::Refused))
            {
                fault = verdict.fault;
                return WalkStep::Stop;
            }
            if (reading == Reading::Start && verdict.start != AtStart::Read && notes)
                notes->push_back("setting \"" + verdict.fault.key + "\" is " + verdict.fault.given + ", not "
                                 + verdict.fault.expected + ": "
                                 + (verdict.start == AtStart::LeftOut ? "it is left out, and its built-in value applies"
                                                                      : verdict.reading)
                                 + kMendSetting);
            if (reading == Reading::Start && verdict.start == AtStart::LeftOut)
            {
                holder.removeMember(node.name.data(), node.name.data() + node.name.size(), nullptr);
                return WalkStep::Over;
            }
            if (reading == Reading::Start && verdict.start == AtStart::Replaced)
                value = verdict.replacement;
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
        // Posted, it would change nothing or be read as something else at the next start.
        if (reading == Reading::Posted)
        {
            fault = SettingFault{node.path, jsonTypeName(value), "an object"};
            return WalkStep::Stop;
        }
        // Ignored by the merge, the interfaces' switches would stay on: the section of
        // interfaces ends the start, an interface's own reads as switched off.
        if (!value.isNull() && reading == Reading::Start && node.path == "interfaces")
        {
            fault = SettingFault{node.path, jsonTypeName(value), "an object"};
            return WalkStep::Stop;
        }
        if (!value.isNull() && reading == Reading::Start && node.path.rfind("interfaces.", 0) == 0)
        {
            if (notes)
                notes->push_back("setting \"" + node.path + "\" is " + jsonTypeName(value)
                                 + ", not an object: it is read as switched off ({\"enable\": false}), and its "
                                   "interface does not start"
                                 + kMendSetting);
            value = Json::Value(Json::objectValue);
            value["enable"] = false;
            return WalkStep::Over;
        }
        // Another section given as anything but an object is left out by the merge.
        if (!value.isNull() && notes && reading == Reading::Start)
            notes->push_back("setting \"" + node.path + "\" is " + jsonTypeName(value)
                             + ", not an object: it is ignored" + kMendSetting);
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

std::vector<std::string> EngineConfig2::portsAwaitingStart(const Json::Value& before, const Json::Value& after)
{
    std::vector<std::string> pending;
    for (const SettingEntry& setting : kSettings)
    {
        if (setting.kind != SettingKind::Port)
            continue;
        const Json::Value now = settingIn(after, setting.setting);
        if (settingIn(before, setting.setting) == now)
            continue;
        pending.push_back(std::string("setting \"") + setting.key + "\" is now " + valueText(now)
                          + ": it applies at the next start (POST /system/restart, or a start of the server); until "
                            "then its interface listens where it did, and discovery tells phones that port");
    }
    return pending;
}

std::string EngineConfig2::unknownInterfaceText(const std::string& name)
{
    return "The setting \"interfaces." + name + "\" names no interface and is ignored; the interfaces are tcp, "
           "udp, http, ad (discovery) and bt (Bluetooth).";
}

std::vector<std::string> EngineConfig2::valuesFaults(const Json::Value& values) const
{
    std::vector<std::string> faults = portClashes(values);
    const std::string access = httpAccessFault(values, false);
    if (!access.empty())
        faults.insert(faults.begin(), access);
    return faults;
}

std::vector<std::string> EngineConfig2::portClashes(const Json::Value& values)
{
    // As the interfaces read them: a switch absent is its built-in value, and one that
    // is null or no boolean (which the interface cannot read) is off.
    const auto on = [&values](Setting setting) {
        const Json::Value* value = findMember(values, entry(setting).key);
        if (!value)
            return entry(setting).fallback.asBool();
        return (value->isBool() || value->isNumeric()) && value->asBool();
    };
    const auto port = [&values](Setting setting) {
        const Json::Value* value = findMember(values, entry(setting).key);
        return value ? *value : entry(setting).fallback;
    };
    struct Pair
    {
        Setting port, otherPort;
        bool listening, otherListening;
        const char* transport;
    };
    const Pair pairs[] = {
        {Setting::TcpPort, Setting::HttpPort, on(Setting::TcpEnable),
         on(Setting::HttpEnable) && on(Setting::ManagerEnable), "TCP"},
        {Setting::UdpPort, Setting::AdPort, on(Setting::UdpEnable), on(Setting::AdEnable), "UDP"},
    };
    std::vector<std::string> clashes;
    for (const Pair& pair : pairs)
    {
        const Json::Value first = port(pair.port), other = port(pair.otherPort);
        if (!pair.listening || !pair.otherListening || !isPort(first) || !isPort(other) ||
            first.asDouble() != other.asDouble())
            continue;
        clashes.push_back(std::string("settings \"") + entry(pair.port).key + "\" and \"" + entry(pair.otherPort).key +
                          "\" are both " + std::to_string(first.asLargestInt()) +
                          ": two interfaces cannot listen on one " + pair.transport + " port");
    }
    return clashes;
}

std::string EngineConfig2::portClash(const Json::Value& values)
{
    std::string joined;
    for (const std::string& clash : portClashes(values))
        joined += (joined.empty() ? "" : "; ") + clash;
    return joined;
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
