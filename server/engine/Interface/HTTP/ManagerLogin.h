#pragma once

#include <chrono>
#include <string>

#include "Util/LoginLockout.h"

namespace Poco {
class Logger;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
}
}

// The manager login: the optional HTTP Basic login (realm "manage") of the web-client
// API, the manager's files and the system API, with a brake on guessing. Settings are
// read at every request: `manager.login`, `manager.username`, `manager.password`. A
// setting of another type than its default's (a hand edit) is logged once and never
// throws: a login that is no boolean reads as on, a user name or password that is no
// text as empty.
//
// An empty configured password never matches (with the login on, set a password).
// Credentials are compared in constant time. Every failure is answered after a short
// delay, and an address that failed too often is refused with 429 for a while without a
// look at its credentials (LoginLockout's rule, which the phone protocol shares), its
// Retry-After the wait left in whole seconds, rounded up. The 401 and 429 answers carry
// a short plain text saying why (no or wrong credentials; the seconds to wait).
//
// One object per HTTP interface; any worker thread.
class ManagerLogin
{
public:
    static constexpr int kLockoutAfter = LoginLockout::kLockoutAfter;

    ManagerLogin();
    ManagerLogin(const ManagerLogin&) = delete;
    ManagerLogin& operator=(const ManagerLogin&) = delete;

    // Whether the login is on with a non-empty password: only then may the interface
    // serve beyond loopback.
    static bool isProtected();

    // The check at the start of a handler: true lets the request go on; false means
    // the request has been answered (401 with the challenge, or 429). Credentials
    // that are not Basic throw Poco::Net::NotAuthenticatedException (400 by the
    // handler's barrier).
    bool check(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // Whether the request carries the right credentials while the login is protected;
    // a failure counts, but nothing is answered. For callers that accept other grounds.
    bool hasValidCredentials(Poco::Net::HTTPServerRequest& request);

    // Answers 401 with the Basic challenge of the realm "manage" and `reason` as a plain
    // text body.
    static void challenge(Poco::Net::HTTPServerResponse& response,
                          const std::string& reason = "A user name and password are required.\n");

    // Tests: the delay before a failure is answered (250 ms).
    void setFailureDelay(std::chrono::milliseconds delay) { _failureDelay = delay; }

private:
    enum class Verdict { Allowed, Missing, Refused, Locked };

    // `wait` is set to how long a Locked address is still refused.
    Verdict verify(Poco::Net::HTTPServerRequest& request, LoginLockout::Time& wait);
    static LoginLockout::Time now();

    Poco::Logger& _logger;
    std::chrono::milliseconds _failureDelay{250};
    LoginLockout _lockout;
};

// Compares two texts in time that depends on neither their bytes nor their lengths.
bool constantTimeEquals(const std::string& a, const std::string& b);
