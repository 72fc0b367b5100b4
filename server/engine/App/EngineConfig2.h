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

// Every setting some part of the server reads. A reader looks its setting up through
// EngineConfig2's accessors keyed by one of these, each an entry of the one table of
// kinds that the file and every posted document are checked against: a setting cannot
// be read without being checked, nor checked otherwise than it is read.
enum class Setting
{
    UpdatesAutoCheck,
    UpdatesLastCheck,
    UpdatesResponse,
    UpdatesPending,
    UpdatesHost,
    Connect,
    LoaderDisabled,
    LoaderPaths,
    LoaderCustom,
    TcpEnable,
    TcpPort,
    UdpEnable,
    UdpPort,
    HttpEnable,
    HttpPort,
    HttpAddress,
    BtEnable,
    AdEnable,
    AdPort,
    AdMac,
    Security,
    SecurityMode,
    SecurityPassword,
    SecurityEncryption,
    SecurityUsers,
    LogEnable,
    LogTrace,
    LogPath,
    Manager,
    ManagerEnable,
    ManagerRemote,
    ManagerLogin,
    ManagerUsername,
    ManagerPassword,
    ManagerPath,
    InputScreenSize,
    AdvancedDebug,
    LanIp,
    WanService,
    AccountService,
    HttpCaFile,
    ScriptTimeout,
    ScriptMemory,
};

// How a setting is read where it is used, and so what it may hold.
enum class SettingKind
{
    Free,        // read by code that takes any value (or written by the server only)
    Guarded,     // a section whose absence would weaken security: an object, or null in a file
    Bool,        // asBool: a boolean, a number or null
    Port,        // a port: a number, checked where it is bound (EngineConfig2::port)
    Int64,       // asInt64: a number in its range, a boolean or null
    Amount,      // a time or size: a number from 0, a text that reads as one, or null (the default)
    Text,        // asString: any single value
    ScreenSize,  // "<width>x<height>" (each 1 to 65535), or empty or null for the built-in size
    Password,    // text only: a number would be stored as its digits but read back as empty
    Mode,        // one of the security modes
    TextList,    // stringList: an array of single values (anything else reads as empty)
    Users        // users: an array of objects (or null) with text "username" and "password"
};

// One entry of the table: the setting, its dotted key and how it is read.
struct SettingEntry
{
    Setting setting;
    const char* key;
    SettingKind kind;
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

    // True when values (a whole configuration) turn the manager's login on without a
    // manager.password to log in with.
    static bool loginWithoutPassword(const Json::Value& values);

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
    // booleans, any number or boolean is text); refused are what a reader cannot take
    // (text where a number is read, an object or array where a single value is, an item
    // of a list of another kind, a negative time or size, a screen size in another form)
    // and what would weaken security without a word:
    // "security" or "manager" that is not an object, a password that is not text, an
    // unknown security mode. Settings no part of the server reads are not looked at. The
    // notes name a misspelt setting, a section given as something else than an object
    // (ignored) and a list given as a single value (read as empty).
    bool findFault(const Json::Value& document, bool fromFile, SettingFault& fault,
                   std::vector<std::string>* notes, std::vector<std::string>* unknown) const override;

    // A login on ("manager.login" read as true) without a password: it would refuse every
    // request, the one that would undo it included.
    bool findValuesFault(const Json::Value& values, SettingFault& fault) const override;

private:
    // Settings are read through the table's accessors above, so that none is read
    // without being in the table: the dotted-key getters are left to Config2's own users.
    using Config2::get;
    using Config2::getString;
    using Config2::getInt;
    using Config2::getInt64;
    using Config2::getBool;
};
