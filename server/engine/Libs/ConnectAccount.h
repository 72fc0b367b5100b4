#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>
#include <Poco/URI.h>

struct LibHttpRequest;

// One web-service account of the configuration member "connect": the service name
// (the member's name, which scripts give in the "connect" option of http.request) and
// a copy of its value. Lives for one signing step or one script call.
class ConnectAccount
{
public:
    enum Kind
    {
        None = 0,
        Basic = 1,
        OAuth1 = 2,
        OAuth2 = 3
    };

    ConnectAccount(const std::string& service, const Json::Value& value);

    // The text parsed as JSON (comments allowed), whatever value it is; an empty object
    // when it does not parse.
    static ConnectAccount fromJson(const std::string& service, const std::string& text);

    const std::string& service() const { return _service; }
    const Json::Value& value() const { return _value; }

    // By "type", compared without case: "basic", "oauth1", "oauth2"; None otherwise.
    // Throws Json::LogicError when the value is neither an object nor null.
    int kind() const;

    // A member as text: missing or null gives "", numbers and booleans their text form.
    // Throws Json::LogicError for an array or object.
    std::string text(const char* member) const;
    // A member as a number: missing or null gives 0, a boolean 0 or 1. Throws
    // Json::LogicError for a text, an array or an object.
    std::int64_t number(const char* member) const;

    // The moment (seconds since the epoch) from which the token counts as expired:
    // "created" plus "expires_in" minus 60, in 64 bits.
    std::int64_t refreshDue() const;

private:
    std::string _service;
    Json::Value _value;
};

// The account service that refreshes OAuth 2.0 tokens when the setting
// advanced.account-service (its base address: scheme, host, optional port) is absent.
constexpr const char* kDefaultAccountService = "https://accounts.zelvo.example";

// The account service's base address. Throws Poco::Exception unless it is https, or
// http to a loopback host (a local stand-in), so a refresh token never crosses the
// network in the clear.
std::string accountServiceAddress();

// Signs `request` in place with its account's credentials (nothing when it names none):
// Basic, OAuth 1.0 HMAC-SHA1 over the method, `uri` and its query parameters, or OAuth
// 2.0 with the account's token, refreshed first when it expires within 60 seconds.
// Throws Poco::Exception "Missing credentials for <service>" when the configuration
// lacks the account. Runs on the thread that performs the request; reads the
// configuration under its lock.
void applyCredentials(const Poco::URI& uri, LibHttpRequest& request);

// Asks the account service for a new token of `account`. A 200 reply holding an object
// with an "access_token" replaces the account's node and saves the configuration, and
// is returned; any other reply is logged as a warning on "Lib" and `account` returned
// unchanged. Throws what the exchange throws.
ConnectAccount refreshOAuth2Token(const ConnectAccount& account);
