#include "Interface/HTTP/BodyPace.h"

#include <algorithm>

POCO_IMPLEMENT_EXCEPTION(BodyTooSlowException, Poco::TimeoutException, "Request body too slow")
POCO_IMPLEMENT_EXCEPTION(BodyGaveWayException, Poco::IOException, "Request body gave way")

void BodyPace::begin(Clock::time_point now, std::uint64_t received)
{
    _active = true;
    _begun = now;
    _received = received;
}

BodyPace::Clock::time_point BodyPace::deadline() const
{
    // Within a year: the clock's nanoseconds would overflow for a huge count at a low rate.
    const std::uint64_t kLongest = 365ull * 24 * 3600 * 1000;
    const std::uint64_t rate = _minRate == 0 ? 1 : _minRate;
    const std::uint64_t seconds = _received / rate;
    const std::uint64_t earned =
        seconds >= kLongest / 1000 ? kLongest : std::min(kLongest, seconds * 1000 + _received % rate * 1000 / rate);
    return _begun + _allowance + std::chrono::milliseconds(earned);
}
