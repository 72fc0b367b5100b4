#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <Poco/Message.h>
#include <Poco/Timestamp.h>


namespace Poco { class Logger; }

// The one throttle of the log lines that a peer can cause by what it sends (a
// connection's comings and goings and its handshake before it authenticated, requests
// before authentication, wrong answers and lock-outs, connections that gave way, frames
// refused, refused datagrams and discovery requests, plain packets on an encrypted
// session, web files not found and requests of other origins), counted over all peers and
// all those lines together, not per address: at most kLinesPerWindow lines per window,
// the rest only counted; the first line of a later window is preceded by one line with
// the count left out. Lines of information (comings and goings, handshakes, discovery)
// take at most half of them, so that a flood of connections never leaves the warnings
// it causes out. So a flood from any number of addresses writes a few lines every ten
// seconds however it is made (some 8 MB a day at most), while a user's own mistake and
// the lock-out it may start are both written. Any thread.
class PeerLog
{
public:
    static constexpr Poco::Timestamp::TimeDiff kWindow = 10 * 1000 * 1000;  // microseconds
    static constexpr std::size_t kLinesPerWindow = 10;

    // The process's one throttle.
    static PeerLog& shared();

    // Lines of information take at most half of `linesPerWindow` (one at least).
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
    const std::size_t _informationPerWindow;
    mutable std::mutex _mutex;
    // guarded by _mutex
    Poco::Timestamp _windowStart;
    std::size_t _written = 0;  // in this window
    std::size_t _informationWritten = 0;  // of them
    std::size_t _leftOut = 0;  // since the last count line
};
