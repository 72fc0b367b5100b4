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

// The server's configuration: a Config2 whose constructor fills every built-in default.
// The defaults are the schema of the file, the dumps and the documents the web manager
// posts. Thread use as Config2.
class EngineConfig2 : public Config2
{
public:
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
    // of a list of another kind) and what would weaken security without a word:
    // "security" or "manager" that is not an object, a password that is not text, an
    // unknown security mode. Settings no part of the server reads are not looked at. The
    // notes name a misspelt setting, a section given as something else than an object
    // (ignored) and a list given as a single value (read as empty).
    bool findFault(const Json::Value& document, bool fromFile, SettingFault& fault,
                   std::vector<std::string>* notes) const override;
};
