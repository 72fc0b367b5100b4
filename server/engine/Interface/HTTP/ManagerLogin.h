#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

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
// delay, and an address with kLockoutAfter failures within kFailureWindow is refused
// with 429 for a while (1 s, doubling with every further failure in the window, at most
// 60 s) without a look at its credentials. A success clears nothing: a guesser cannot
// reset its count by a login of the real user from the same address, and the real user
// gets in once the wait is over.
//
// One object per HTTP interface; any worker thread, one mutex for the failure records.
class ManagerLogin
{
public:
    static constexpr int kLockoutAfter = 5;
    static constexpr std::chrono::seconds kFailureWindow{60};
    static constexpr std::size_t kMaxTracked = 1024;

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

    // Answers 401 with the Basic challenge of the realm "manage" and no body.
    static void challenge(Poco::Net::HTTPServerResponse& response);

    // Tests: the delay before a failure is answered (250 ms).
    void setFailureDelay(std::chrono::milliseconds delay) { _failureDelay = delay; }

private:
    enum class Verdict { Allowed, Missing, Refused, Locked };

    Verdict verify(Poco::Net::HTTPServerRequest& request);
    bool lockedOut(const std::string& address);
    void recordFailure(const std::string& address);

    struct Failures
    {
        std::deque<std::chrono::steady_clock::time_point> times;  // within kFailureWindow, oldest first
        std::chrono::steady_clock::time_point lockedUntil;
    };

    Poco::Logger& _logger;
    std::chrono::milliseconds _failureDelay{250};
    std::mutex _mutex;
    std::map<std::string, Failures> _failures;  // guarded by _mutex; by peer address
};

// Compares two texts in time that depends on neither their bytes nor their lengths.
bool constantTimeEquals(const std::string& a, const std::string& b);
