#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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
// a record, an address without one is refused like a locked one, told to wait exactly
// until the first record can go: its answers could not be counted, so they are not
// checked. An address from which a login succeeded within kKnownFor (one of the latest
// `knownRoom` such addresses) is never refused for want of room: `knownRoom` places
// more are kept for those, and their answers are checked and counted like any other's.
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
    // Some 270 bytes each with their place in the order of going (more for an IPv6
    // address): a full table of both kinds holds some 5 MB.
    static constexpr std::size_t kMaxTracked = 16384;
    static constexpr std::size_t kKnownRoom = 1024;
    static constexpr std::chrono::hours kKnownFor{24};

    explicit LoginLockout(std::size_t room = kMaxTracked, std::size_t knownRoom = kKnownRoom)
        : _room(room), _knownRoom(knownRoom)
    {
    }
    LoginLockout(const LoginLockout&) = delete;
    LoginLockout& operator=(const LoginLockout&) = delete;

    // How long from `now` the answers of `address` are still refused; zero when they
    // may be checked.
    Time wait(const std::string& address, Time now) const;

    // Counts a failure of `address` at `now`; returns the wait it starts (zero: none).
    // With no room for a new address it counts nothing and returns the wait for room.
    Time fail(const std::string& address, Time now);

    // Notes a login of `address` that succeeded at `now`: for kKnownFor it is never
    // refused for want of room. The one that succeeded longest ago makes way when
    // `knownRoom` addresses are noted.
    void succeed(const std::string& address, Time now);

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
        Time freeAt{0};  // its place in _byFreeAt
    };
    using Records = std::map<std::string, Failures>;

    // Drops the failures of `failures` older than the window.
    static void dropOld(Failures& failures, Time now);
    // When the record can go: its last failure has left the window and its wait is over.
    static Time freeAt(const Failures& failures);
    // Under _mutex: whether a login of `address` succeeded within kKnownFor of `now`.
    bool known(const std::string& address, Time now) const;
    // Under _mutex: how long `address`, which has no record, waits for a place; zero
    // when there is one.
    Time roomWait(const std::string& address, Time now) const;
    // Under _mutex: forgets the records that hold nothing at `now`.
    void dropFree(Time now);

    const std::size_t _room;
    const std::size_t _knownRoom;
    mutable std::mutex _mutex;
    // guarded by _mutex
    Records _failures;  // by peer address
    std::set<std::pair<Time, const std::string*>> _byFreeAt;  // every record, by when it can go
    std::map<std::string, Time> _known;  // when a login of the address last succeeded
    std::set<std::pair<Time, std::string>> _knownByTime;  // the same, oldest first
};
