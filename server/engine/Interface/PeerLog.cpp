#include "Interface/PeerLog.h"

#include <algorithm>
#include <utility>

#include <Poco/Logger.h>

namespace {

// The length of `text`'s first `at` bytes backed off to a character's start.
std::size_t characterStart(const std::string& text, std::size_t at)
{
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

} // namespace

PeerLog& PeerLog::shared()
{
    static PeerLog log;
    return log;
}

std::string PeerLog::peerText(const std::string& text)
{
    return shownText(text);
}

PeerLog::PeerLog(std::chrono::steady_clock::duration window, std::size_t linesPerWindow, Clock clock)
    : _window(window),
      _linesPerWindow(linesPerWindow),
      _informationPerWindow(std::max<std::size_t>(1, linesPerWindow / 2)),
      _clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      _windowStart(_clock())
{
}

void PeerLog::reset(Clock clock)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    _windowStart = _clock();
    _written = 0;
    _informationWritten = 0;
    _actionsWritten = 0;
    _leftOut = 0;
    _leftOutOn = nullptr;
}

std::size_t PeerLog::roll(Poco::Logger*& countOn)
{
    const std::chrono::steady_clock::time_point now = _clock();
    if (now - _windowStart < _window && now >= _windowStart)
        return 0;
    _windowStart = now;
    _written = 0;
    _informationWritten = 0;
    _actionsWritten = 0;
    countOn = _leftOutOn;
    _leftOutOn = nullptr;
    return std::exchange(_leftOut, 0);
}

void PeerLog::writeCount(Poco::Logger* logger, std::size_t leftOut)
{
    if (leftOut > 0 && logger != nullptr)
        logger->warning(std::to_string(leftOut) + " more lines caused by peers left out");
}

void PeerLog::write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    log(logger, priority, text, false);
}

void PeerLog::writeAction(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text)
{
    log(logger, priority, text, true);
}

void PeerLog::tick()
{
    Poco::Logger* countOn = nullptr;
    std::size_t leftOut = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        leftOut = roll(countOn);
    }
    try {
        writeCount(countOn, leftOut);
    } catch (...) {
        // A log that cannot be written is no reason to stop the caller.
    }
}

void PeerLog::log(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text, bool action)
{
    if (!logger.is(priority))
        return;
    const bool information = priority >= Poco::Message::PRIO_INFORMATION;
    Poco::Logger* countOn = nullptr;
    std::size_t leftOut = 0;
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        leftOut = roll(countOn);
        if (action)
            admitted = _actionsWritten < kActionsPerWindow;
        else
            admitted = _written < _linesPerWindow && !(information && _informationWritten >= _informationPerWindow);
        if (!admitted) {
            ++_leftOut;
            _leftOutOn = &logger;
        } else if (action) {
            ++_actionsWritten;
        } else {
            ++_written;
            _informationWritten += information ? 1 : 0;
        }
    }
    // Logged outside the lock: a channel may be slow, and the lines of other peers
    // need not wait for it.
    try {
        writeCount(countOn, leftOut);
        if (admitted)
            logger.log(Poco::Message(logger.name(), text.substr(0, characterStart(text, kLineBytes)), priority));
    } catch (...) {
        // A log that cannot be written is no reason to fail the peer's request.
    }
}

std::size_t PeerLog::leftOut() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _leftOut;
}
