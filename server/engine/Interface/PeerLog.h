#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Message.h>
#include <Poco/Timestamp.h>

#include "Interface/LogThrottle.h"

namespace Poco { class Logger; }

// The one throttle of the log lines that a peer can cause by what it sends (requests
// before authentication, wrong answers and lock-outs, connections that gave way,
// refused datagrams, plain packets on an encrypted session), counted over all peers and
// all those lines together, not per address: at most kLinesPerWindow lines per window,
// the rest only counted; the first line of a later window is preceded by one line with
// the count left out. So a flood from any number of addresses writes a few lines every
// ten seconds however it is made (some 8 MB a day at most), while a user's own mistake
// and the lock-out it may start are both written. Any thread.
class PeerLog
{
public:
    static constexpr Poco::Timestamp::TimeDiff kWindow = 10 * 1000 * 1000;  // microseconds
    static constexpr std::size_t kLinesPerWindow = 10;

    // The process's one throttle.
    static PeerLog& shared();

    PeerLog(Poco::Timestamp::TimeDiff window = kWindow, std::size_t linesPerWindow = kLinesPerWindow);
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;

    // Logs `text` to `logger` at `priority` unless the window's lines are spent; a line
    // the logger would not write takes none of them. Never throws.
    void write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text);

    // Lines counted and not written since the last count line (tests).
    std::size_t leftOut() const;
    // Starts a fresh window with nothing counted (tests).
    void reset();

private:
    const Poco::Timestamp::TimeDiff _window;
    const std::size_t _linesPerWindow;
    mutable std::mutex _mutex;
    std::unique_ptr<LogThrottle> _throttle;  // guarded by _mutex
    std::size_t _leftOut = 0;  // guarded by _mutex
};
