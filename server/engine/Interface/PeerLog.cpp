#include "Interface/PeerLog.h"

#include <Poco/Logger.h>

PeerLog& PeerLog::shared()
{
    static PeerLog log;
    return log;
}

PeerLog::PeerLog(Poco::Timestamp::TimeDiff window, std::size_t linesPerWindow)
    : _window(window), _linesPerWindow(linesPerWindow), _throttle(std::make_unique<LogThrottle>(window, linesPerWindow))
{
}

void PeerLog::reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _throttle = std::make_unique<LogThrottle>(_window, _linesPerWindow);
    _leftOut = 0;
}

void PeerLog::write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    if (!logger.is(priority))
        return;
    std::size_t suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_throttle->admit(suppressed)) {
            ++_leftOut;
            return;
        }
        _leftOut = 0;
    }
    // Logged outside the lock: a channel may be slow, and the lines of other peers
    // need not wait for it.
    try {
        if (suppressed > 0)
            logger.warning(std::to_string(suppressed) + " more lines caused by peers left out");
        logger.log(Poco::Message(logger.name(), text, priority));
    } catch (...) {
        // A log that cannot be written is no reason to fail the peer's request.
    }
}

std::size_t PeerLog::leftOut() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _leftOut;
}
