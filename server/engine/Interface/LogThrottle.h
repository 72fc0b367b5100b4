#pragma once

#include <cstddef>

#include <Poco/Timestamp.h>

// Bounds how many lines of one kind a thread logs: at most `perWindow` lines per
// window; the rest are only counted, and the count is handed out with the first
// line of a later window so that the caller can report it. One thread uses it.
class LogThrottle
{
public:
    LogThrottle(Poco::Timestamp::TimeDiff windowMicroseconds, std::size_t perWindow);

    // Whether the caller may log this occurrence. `suppressed` receives the number
    // of occurrences held back in the windows before this one (0 when none, or when
    // this one is held back too).
    bool admit(std::size_t& suppressed);

private:
    const Poco::Timestamp::TimeDiff _window;
    const std::size_t _perWindow;
    Poco::Timestamp _windowStart;
    std::size_t _admitted = 0;
    std::size_t _suppressed = 0;
};
