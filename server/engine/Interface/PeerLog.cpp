#include "Interface/PeerLog.h"

#include <algorithm>
#include <utility>

#include <Poco/Logger.h>

PeerLog& PeerLog::shared()
{
    static PeerLog log;
    return log;
}

PeerLog::PeerLog(Poco::Timestamp::TimeDiff window, std::size_t linesPerWindow)
    : _window(window), _linesPerWindow(linesPerWindow), _informationPerWindow(std::max<std::size_t>(1, linesPerWindow / 2))
{
}

void PeerLog::reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _windowStart.update();
    _written = 0;
    _informationWritten = 0;
    _leftOut = 0;
}

void PeerLog::write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    if (!logger.is(priority))
        return;
    const bool information = priority >= Poco::Message::PRIO_INFORMATION;
    std::size_t leftOut = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_windowStart.isElapsed(_window)) {
            _windowStart.update();
            _written = 0;
            _informationWritten = 0;
        }
        if (_written >= _linesPerWindow || (information && _informationWritten >= _informationPerWindow)) {
            ++_leftOut;
            return;
        }
        // The count goes with the window's first line: one count line per window.
        if (_written == 0)
            std::swap(leftOut, _leftOut);
        ++_written;
        _informationWritten += information ? 1 : 0;
    }
    // Logged outside the lock: a channel may be slow, and the lines of other peers
    // need not wait for it.
    try {
        if (leftOut > 0)
            logger.warning(std::to_string(leftOut) + " more lines caused by peers left out");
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
