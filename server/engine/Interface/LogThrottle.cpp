#include "Interface/LogThrottle.h"

LogThrottle::LogThrottle(Poco::Timestamp::TimeDiff windowMicroseconds, std::size_t perWindow)
    : _window(windowMicroseconds)
    , _perWindow(perWindow)
{
}

bool LogThrottle::admit(std::size_t& suppressed)
{
    suppressed = 0;
    if (_windowStart.isElapsed(_window)) {
        _windowStart.update();
        _admitted = 0;
    }
    if (_admitted >= _perWindow) {
        ++_suppressed;
        return false;
    }
    ++_admitted;
    suppressed = _suppressed;
    _suppressed = 0;
    return true;
}
