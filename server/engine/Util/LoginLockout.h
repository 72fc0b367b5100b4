#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// The brake on guessing a password, per peer address (an IP address, a Bluetooth
// address): an address with kLockoutAfter failures within kFailureWindow is refused
// without a look at its answers for a while (1 s, doubling with every further failure
// in the window, at most kLongestWait). A success clears nothing: a guesser cannot reset
// its count by a login of the real user from the same address, and the real user gets
// in once the wait is over. Failures are only counted while the address is not refused,
// so each failure past the few starts one wait, which its caller logs once. At most
// kMaxTracked addresses are remembered; past that the forgotten ones (no failure in the
// window, no wait) go first, then any.
//
// Times are the caller's own steady clock, as a duration since its epoch, so that a test
// moves them. Any thread; one mutex guards the records.
class LoginLockout
{
public:
    using Time = std::chrono::microseconds;

    static constexpr int kLockoutAfter = 5;
    static constexpr std::chrono::seconds kFailureWindow{60};
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::size_t kMaxTracked = 1024;

    LoginLockout() = default;
    LoginLockout(const LoginLockout&) = delete;
    LoginLockout& operator=(const LoginLockout&) = delete;

    // How long from `now` the answers of `address` are still refused; zero when they
    // may be checked.
    Time wait(const std::string& address, Time now) const;

    // Counts a failure of `address` at `now`; returns the wait it starts (zero: none).
    Time fail(const std::string& address, Time now);

    // Addresses remembered (tests).
    std::size_t tracked() const;

private:
    struct Failures
    {
        std::deque<Time> times;  // within kFailureWindow, oldest first
        Time lockedUntil{0};
    };

    // Drops the failures of `failures` older than the window; true when nothing is left
    // to remember.
    static bool forget(Failures& failures, Time now);

    mutable std::mutex _mutex;
    std::map<std::string, Failures> _failures;  // guarded by _mutex; by peer address
};
