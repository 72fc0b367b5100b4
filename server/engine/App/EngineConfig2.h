#pragma once

#include <string>
#include <vector>

#include "App/Config2.h"

// One entry of the user list (security.users); the password is plain in memory.
struct UserCredential
{
    std::string username;
    std::string password;
};

// Every setting: its name in code, its dotted key, how it is read (a SettingKind) and
// its built-in default (NoDefault for one the constructor does not create). The one list
// that the Setting enum, the table of kinds and the defaults are made from, so that a
// setting cannot be read without being checked, nor checked otherwise than it is read.
// The settings of kind Unread are kept for the manager pages and read by nothing here.
#define ZR_SETTINGS(X)                                                                   \
    X(GeneralAutoStart, "general.auto-start", Unread, true)                              \
    X(GeneralWelcome, "general.welcome", Unread, true)                                   \
    X(GeneralNotifications, "general.notifications", Unread, true)                       \
    X(GeneralIcon, "general.icon", Unread, true)                                         \
    X(UpdatesAutoCheck, "updates.auto-check", Bool, true)                                \
    X(UpdatesLastCheck, "updates.last-check", Int64, Json::Int64(0))                     \
    X(UpdatesIgnore, "updates.ignore", Unread, -1)                                       \
    X(UpdatesResponse, "updates.response", Free, NoDefault())                            \
    X(UpdatesNotify, "updates.notify", Unread, false)                                    \
    X(UpdatesPending, "updates.pending", Free, NoDefault())                              \
    X(UpdatesHost, "updates.host", Text, UpdateChecker::kDefaultHost)                    \
    X(Connect, "connect", Free, Json::Value(Json::objectValue))                          \
    X(LoaderWatch, "loader.watch", Unread, true)                                         \
    X(LoaderDisabled, "loader.disabled", TextList, Json::Value(Json::arrayValue))        \
    X(LoaderPaths, "loader.paths", TextList, NoDefault())                                \
    X(LoaderCustom, "loader.custom", Text, "")                                           \
    X(TcpEnable, "interfaces.tcp.enable", Bool, true)                                    \
    X(TcpPort, "interfaces.tcp.port", Port, 9512)                                        \
    X(UdpEnable, "interfaces.udp.enable", Bool, true)                                    \
    X(UdpPort, "interfaces.udp.port", Port, 9512)                                        \
    X(HttpEnable, "interfaces.http.enable", Bool, true)                                  \
    X(HttpPort, "interfaces.http.port", Port, 9510)                                      \
    X(HttpAddress, "interfaces.http.address", Text, "")                                  \
    X(BtEnable, "interfaces.bt.enable", Bool, true)                                      \
    X(AdEnable, "interfaces.ad.enable", Bool, true)                                      \
    X(AdPort, "interfaces.ad.port", Port, 9511)                                          \
    X(AdMac, "interfaces.ad.mac", Text, "")                                              \
    X(WebEnable, "interfaces.web.enable", Unread, true)                                  \
    X(Security, "security", Guarded, NoDefault())                                        \
    X(SecurityMode, "security.mode", Mode, "none")                                       \
    X(SecurityPassword, "security.password", Password, "")                               \
    X(SecurityEncryption, "security.encryption", Bool, false)                            \
    X(SecurityUsers, "security.users", Users, defaultUsers())                            \
    X(LogEnable, "log.enable", Bool, true)                                               \
    X(LogTrace, "log.trace", Bool, false)                                                \
    X(LogDumps, "log.dumps", Unread, true)                                               \
    X(LogPath, "log.path", Text, "")                                                     \
    X(Manager, "manager", Guarded, NoDefault())                                          \
    X(ManagerEnable, "manager.enable", Bool, true)                                       \
    X(ManagerRemote, "manager.remote", Bool, false)                                      \
    X(ManagerWeb, "manager.web", Unread, true)                                           \
    X(ManagerLogin, "manager.login", Bool, false)                                        \
    X(ManagerUsername, "manager.username", Text, "admin")                                \
    X(ManagerPassword, "manager.password", Password, "")                                 \
    X(ManagerPath, "manager.path", Text, "")                                             \
    X(InputScreenSize, "input.screen-size", ScreenSize, "1920x1080")                     \
    X(AdvancedDriver, "advanced.driver", Unread, true)                                   \
    X(AdvancedDebug, "advanced.debug", Bool, false)                                      \
    X(AdvancedWorkers, "advanced.workers", Unread, 3)                                    \
    X(LanIp, "advanced.lan-ip", Text, "")                                                \
    X(WanService, "advanced.wan-service", Text, "")                                      \
    X(AccountService, "advanced.account-service", Text, NoDefault())                     \
    X(HttpCaFile, "advanced.http-ca-file", Text, NoDefault())                            \
    X(ScriptTimeout, "advanced.script-timeout", Amount, 10000)                           \
    X(ScriptMemory, "advanced.script-memory", Amount, 256)

// A setting, as the readers name it: see ZR_SETTINGS.
enum class Setting
{
#define ZR_SETTING_NAME(name, key, kind, fallback) name,
    ZR_SETTINGS(ZR_SETTING_NAME)
#undef ZR_SETTING_NAME
};

// How a setting is read where it is used, and so what it may hold.
enum class SettingKind
{
    Unread,      // read by no part of the server: kept for the manager pages, any value
    Free,        // read by code that takes any value (or written by the server only)
    Guarded,     // a section whose absence would weaken security: an object, or null in a file
    Bool,        // asBool: a boolean, a number or null (off); in a file, "true" or "false"
                 // too, and an interface's switch that is none of these is off
    Port,        // a port: a whole number from 1 to 65535 (9600.0 included); another
                 // value from a file keeps its interface stopped
    Int64,       // asInt64: a number in its range, a boolean or null
    Amount,      // a time or size: a number from 0, a text that reads as one, or null (the default)
    Text,        // asString: any single value
    ScreenSize,  // "<width>x<height>" (each 1 to 65535), or empty or null for the built-in size
    Password,    // text, or null (empty); a posted whole number within 64 bits is taken as
                 // its decimal text, another number refused
    Mode,        // one of the security modes, or "" or null (none)
    TextList,    // stringList: an array of single values, or null (empty); in a file, one
                 // value reads as empty
    Users        // users: an array of objects (or null) with text "username" and "password";
                 // null reads as empty, and in a file one value too
};

// One entry of the table: the setting, its dotted key, how it is read and its built-in
// default (null when the constructor creates none).
struct SettingEntry
{
    Setting setting;
    const char* key;
    SettingKind kind;
    bool hasDefault;
    Json::Value fallback;
};

// The server's configuration: a Config2 whose constructor fills every built-in default.
// The defaults are the schema of the file, the dumps and the documents the web manager
// posts. Thread use as Config2.
class EngineConfig2 : public Config2
{
public:
    // The table of kinds, in the order of Setting: every setting a part of the server
    // reads, and the ones it writes outside the defaults.
    static const std::vector<SettingEntry>& settings();
    static const SettingEntry& entry(Setting setting);

    // The current value of a setting, read as its kind says. Each accessor reads the
    // kinds named beside it and throws Poco::LogicException for another (a reader that
    // disagrees with the table); a value stored otherwise than its kind allows (set by
    // code, never by the file or the system API) throws jsoncpp's conversion exception.
    Json::Value value(Setting setting) const;                        // any kind
    bool flag(Setting setting) const;                                // Bool
    std::string text(Setting setting) const;                         // Text, ScreenSize, Password, Mode
    std::vector<std::string> stringList(Setting setting) const;      // TextList
    bool has(Setting setting) const;                                 // any kind
    using Config2::has;
    // Port: as port(key) below.
    int port(Setting setting) const;

    enum SecurityMode
    {
        SecurityNone = 0,
        SecurityAnonymous = 1,
        SecurityUsers = 2
    };

    // Creates every default in its fixed order.
    EngineConfig2();

    void changed(const Json::Value& differences) override;

    // "none" 0, "anonymous" 1, "users" 2, compared without case; anything else 0.
    // Throws Json::LogicError for an object or array.
    static int securityMode(const Json::Value& value);
    // The same for the current security.mode.
    int securityMode() const;

    // username/password of each element; not an array gives an empty list. Throws
    // Json::LogicError for an element that is neither an object nor null.
    static std::vector<UserCredential> users(const Json::Value& value);
    // The same for the current security.users.
    std::vector<UserCredential> users() const;

    // Each element as text; not an array gives an empty list. Throws Json::LogicError
    // for an element that is an object or array.
    static std::vector<std::string> stringList(const Json::Value& value);
    // The same for the current value of a key (loader.paths, loader.disabled).
    std::vector<std::string> stringList(const std::string& key) const;
    std::vector<std::string> stringList(const char* key) const;

    // Why the HTTP interface must not serve with `values` (a whole configuration), as a
    // message naming the setting and what to do; empty when it may. The login on
    // ("manager.login" read as true, or as anything but a boolean) without a
    // manager.password would refuse every request, the one that would undo it included;
    // without the login, manager.remote true (with no address) or an
    // interfaces.http.address beyond loopback would open the system API to the network.
    // The HTTP interface's start and the system API both ask it; `atStart` adds how to
    // mend a login without a password from the file. Any thread.
    static std::string httpAccessFault(const Json::Value& values, bool atStart);

    // Why two interfaces of one transport could not both listen with `values` (a whole
    // configuration; a port or a switch absent there is its built-in value): the TCP and
    // HTTP interfaces on one TCP port, or the UDP and discovery interfaces on one UDP
    // port, both listening. The one that starts second would stay down, the HTTP
    // interface with the system API that could undo it. Switches and ports are read as
    // the interfaces read them: a switch that is null or no boolean is off, the HTTP
    // interface listens only with manager.enable, and a port that is no port starts
    // nothing. Empty when none clash; portClash joins them.
    static std::vector<std::string> portClashes(const Json::Value& values);
    static std::string portClash(const Json::Value& values);

    // Why every phone will be refused with the current values, naming the settings and how
    // to mend them: security on with no password a phone could give (the server password,
    // in mode "anonymous", and every account's empty or unreadable). Empty when a phone
    // can log in, or security is off.
    std::string phonesRefused() const;

    // For each port setting that differs between two whole configurations, that it applies
    // at the next start: an interface listens where it started until it starts again.
    static std::vector<std::string> portsAwaitingStart(const Json::Value& before, const Json::Value& after);

    // The warning for a member of `interfaces` that names no interface (see
    // unknownInterfaces).
    static std::string unknownInterfaceText(const std::string& name);

    // The current value of a port setting ("interfaces.tcp.port"): a JSON number of
    // whole value from 1 to 65535 (9600.0 included). Anything else throws
    // Poco::InvalidArgumentException naming the key and showing the value as JSON: a
    // number out of range (a socket would take it modulo 65536: 70000 is 4464, and 0
    // is any free port), a fraction, a string, a boolean, null.
    int port(const std::string& key) const;

    // The current loader.custom as the folder it names: "~" and "$VAR" expanded, a
    // relative path resolved against the starting folder (see StartingFolder), empty
    // when it is empty.
    std::string customFolder() const;

    // The members of the current `interfaces` that name no interface (none of the
    // defaults' members there), in key order: settings nothing reads.
    std::vector<std::string> unknownInterfaces() const;

protected:
    // A setting is read as its reader reads it (jsoncpp's conversions: 0, 1 and null are
    // booleans, any number or boolean is text). The Posted reading refuses what a reader
    // would not read as posted: text where a number is read, an object or array where a
    // single value is, a port that is not a whole number from 1 to 65535, a list given as
    // anything but a list or null, an item of a list of another kind, a negative time or
    // size, a screen size in another form, "security" or "manager" that is not an object,
    // a password that is neither text nor a whole number within 64 bits, an unknown
    // security mode. The Start reading takes every such value as an earlier version did
    // and says so, never weaker than the file asks: the texts "true" and "false" are the
    // boolean they spell, a port that is no port is kept (its interface does not start),
    // a list given as a single value reads as empty, the login reads what else is no
    // boolean as on, an interface's switch reads it as off; what a reader cannot take is
    // left out (its built-in value applies; an item, out of its list). It refuses only
    // what would open what should stay closed: an unknown security mode word, a password
    // that cannot be read as text, "security" or "manager" that is not an object (or
    // null), a switch of encryption that is no boolean, and a closing setting (security,
    // the manager's login and password, an interface's switch) spelt as one name holding
    // a dot. Settings no part of the server reads are not looked at. Both name a
    // misspelt setting and one name holding a dot as unread; the notes name another
    // section given as something else than an object (ignored, and kept in the file).
    bool findFault(Json::Value& document, Reading reading, SettingFault& fault, std::vector<std::string>* notes,
                   std::vector<std::string>* unknown) const override;

    // httpAccessFault: the values a posted document would give must leave the system API
    // reachable; and portClashes: each interface must be able to listen.
    std::vector<std::string> valuesFaults(const Json::Value& values) const override;

private:
    // Settings are read through the table's accessors above, so that none is read
    // without being in the table: the dotted-key getters are left to Config2's own users.
    using Config2::get;
    using Config2::getString;
    using Config2::getInt;
    using Config2::getInt64;
    using Config2::getBool;
};
