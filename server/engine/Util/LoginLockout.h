#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// The brake on guessing a password, per peer address (an IP address, a Bluetooth
// address): an address with kLockoutAfter failures within kFailureWindow is refused
// without a look at its answers for a while (1 s, doubling with every further failure
// in the window, at most kLongestWait). A success clears nothing: a guesser cannot reset
// its count by a login of the real user from the same address, and the real user gets
// in once the wait is over. Failures are only counted while the address is not refused,
// so each failure past the few starts one wait, which its caller logs once.
//
// At most `room` addresses are remembered, and a record goes only once it holds nothing
// (no failure in the window, no wait): a lock-out in force and the failures of an
// address still guessing are never forgotten to make room. While every place holds such
// a record, an address without one is refused like a locked one, until the first record
// can go: its answers could not be counted, so they are not checked.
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
    // Some 200 bytes each: a full table holds a few hundred kB.
    static constexpr std::size_t kMaxTracked = 1024;

    explicit LoginLockout(std::size_t room = kMaxTracked) : _room(room) {}
    LoginLockout(const LoginLockout&) = delete;
    LoginLockout& operator=(const LoginLockout&) = delete;

    // How long from `now` the answers of `address` are still refused; zero when they
    // may be checked.
    Time wait(const std::string& address, Time now) const;

    // Counts a failure of `address` at `now`; returns the wait it starts (zero: none).
    // With no room for a new address it counts nothing and returns the wait for room.
    Time fail(const std::string& address, Time now);

    // Addresses remembered (tests).
    std::size_t tracked() const;

private:
    // Failures past these no longer lengthen the wait: only the latest are kept.
    static constexpr int kMostCounted = kLockoutAfter + 6;

    struct Failures
    {
        std::array<Time, kMostCounted> times{};  // the latest within kFailureWindow, oldest first
        int count = 0;
        Time lockedUntil{0};
    };

    // Drops the failures of `failures` older than the window.
    static void dropOld(Failures& failures, Time now);
    // When the record can go: its last failure has left the window and its wait is over.
    static Time freeAt(const Failures& failures);
    // How long a new address waits for a place; zero when there is one. _mutex held.
    Time roomWait(Time now) const;

    const std::size_t _room;
    mutable std::mutex _mutex;
    std::map<std::string, Failures> _failures;  // guarded by _mutex; by peer address
    mutable Time _roomAt{0};  // guarded by _mutex; no record goes before it (a full table's)
};
