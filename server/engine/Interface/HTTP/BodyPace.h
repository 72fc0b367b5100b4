#pragma once

#include <chrono>
#include <cstdint>

#include <Poco/Exception.h>

// A read of a request's body that fell behind its pace, or stalled (answered 408).
POCO_DECLARE_EXCEPTION(, BodyTooSlowException, Poco::TimeoutException)
// A read of a request's body that gave way to another's under the HTTP interface's shares
// (answered 503).
POCO_DECLARE_EXCEPTION(, BodyGaveWayException, Poco::IOException)

// How long a request's body may take to arrive, wherever it is read (the gate reads
// bodies up to 1 MiB, a worker larger ones): kAllowance from the end of its head, and one
// second more for every kMinRate bytes that came. A body that falls behind is cut (408):
// a trickle of a byte now and then holds its connection, its room and maybe a worker for
// kAllowance, not for as long as it likes, while a slow link of any real phone gets
// through, however large the body: it only has to keep up kMinRate on average.
//
// A plain value: one per connection, used by one thread at a time (the gate's, then the
// worker's that the connection is handed to).
class BodyPace
{
public:
    using Clock = std::chrono::steady_clock;

    // Time for a client to start sending once its head went out (a phone's radio waking,
    // a TCP window opening from scratch on a lossy link).
    static constexpr std::chrono::milliseconds kAllowance{20000};
    // Bytes per second: about 4 kbit/s, a tenth of what a phone's slowest data link
    // (2G) carries, and still far more than a trickle that only means to hold its place.
    static constexpr std::uint64_t kMinRate = 500;

    BodyPace() = default;
    // Tests scale the rule down.
    BodyPace(std::chrono::milliseconds allowance, std::uint64_t minRate) : _allowance(allowance), _minRate(minRate) {}

    // A body begins at `now` with `received` bytes of it already there.
    void begin(Clock::time_point now, std::uint64_t received = 0);
    // No body is being read (the next request's head, a reply).
    void end() { _active = false; }
    bool active() const { return _active; }
    void received(std::uint64_t bytes) { _received += bytes; }

    // By when the body must be whole, given what came so far.
    Clock::time_point deadline() const;

    std::chrono::milliseconds allowance() const { return _allowance; }
    std::uint64_t minRate() const { return _minRate; }

private:
    std::chrono::milliseconds _allowance{kAllowance};
    std::uint64_t _minRate = kMinRate;
    bool _active = false;
    Clock::time_point _begun;
    std::uint64_t _received = 0;
};
