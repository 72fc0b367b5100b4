#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <Poco/Message.h>

#include "Util/PeerText.h"


namespace Poco { class Logger; }

// The one throttle of the log lines that a peer can cause by what it sends (a
// connection's comings and goings and its handshake before it authenticated, requests
// before authentication, wrong answers and lock-outs, connections that gave way, frames
// refused, refused datagrams and discovery requests, plain packets on an encrypted
// session, web files not found and requests of other origins), counted over all peers and
// all those lines together, not per address: at most kLinesPerWindow lines per window,
// the rest only counted. Lines of information (comings and goings, handshakes, discovery)
// take at most half of them, so that a flood of connections never leaves the warnings
// it causes out. A line of what the server did about a peer (a lock-out started, a
// connection closed by a rule: writeAction) passes a window whose lines are spent, at
// most kActionsPerWindow of its own, so that a user's own mistake and the lock-out it
// may start are both written. A window that left lines out ends with one line with the
// count, written by the next line or the Manager's timer (tick), whichever comes first.
// Bytes are bounded as well as lines: a line is cut at kLineBytes, and a text a peer
// chose is cut at kPeerTextBytes wherever a line names it (peerText). So a flood from
// any number of addresses writes at most kWindowBytes every ten seconds however it is
// made, some 37 MB a day. The window is measured on a steady clock. Any thread.
class PeerLog
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::steady_clock::duration kWindow = std::chrono::seconds(10);
    static constexpr std::size_t kLinesPerWindow = 10;
    static constexpr std::size_t kActionsPerWindow = 5;
    // A line's text at most: the longest line the server writes about a peer (a lock-out
    // or a give-way naming two IPv6 addresses) fits.
    static constexpr std::size_t kLineBytes = 200;
    // A text a peer chose (a Source, a path, a header) as a line names it.
    static constexpr std::size_t kPeerTextBytes = kShownPeerTextBytes;
    // What the log channel adds to a line at most: the time, the priority, the logger's
    // name and the end of the line.
    static constexpr std::size_t kFormatBytes = 64;
    // The log's bytes of one window at most: its lines, its lines of what the server did
    // and the count line of the window before.
    static constexpr std::size_t kWindowBytes = (kLinesPerWindow + kActionsPerWindow + 1) * (kLineBytes + kFormatBytes);

    // The process's one throttle.
    static PeerLog& shared();

    // `text` cut at kPeerTextBytes with its control, separator and direction characters
    // and malformed bytes shown as '?' (cleanPeerText): a peer's text as a line names
    // it. Never throws but for memory.
    static std::string peerText(const std::string& text);

    // Lines of information take at most half of `linesPerWindow` (one at least). `clock`:
    // the steady clock's now when empty.
    explicit PeerLog(std::chrono::steady_clock::duration window = kWindow, std::size_t linesPerWindow = kLinesPerWindow,
                     Clock clock = Clock());
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;

    // Logs `text` (cut at kLineBytes) to `logger` at `priority` unless the window's lines
    // are spent; a line the logger would not write takes none of them. Never throws.
    void write(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text);
    // As write, for a line of what the server did about a peer: it takes none of the
    // window's lines but one of its kActionsPerWindow.
    void writeAction(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text);
    // Ends a window that is over and writes its count line when it left lines out. The
    // Manager's timer calls it. Never throws.
    void tick();

    // Lines counted and not written since the last count line (tests).
    std::size_t leftOut() const;
    // Starts a fresh window with nothing counted, on `clock` from now on (the steady
    // clock when empty): tests run the shared throttle on a clock of their own.
    void reset(Clock clock = Clock());

private:
    void log(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text, bool action);
    // Under _mutex: starts a new window when the one under way is over (or the clock went
    // back), handing out the lines it left out and the logger to count them on.
    std::size_t roll(Poco::Logger*& countOn);
    static void writeCount(Poco::Logger* logger, std::size_t leftOut);

    const std::chrono::steady_clock::duration _window;
    const std::size_t _linesPerWindow;
    const std::size_t _informationPerWindow;
    mutable std::mutex _mutex;
    // guarded by _mutex
    Clock _clock;
    std::chrono::steady_clock::time_point _windowStart;
    std::size_t _written = 0;  // in this window
    std::size_t _informationWritten = 0;  // of them
    std::size_t _actionsWritten = 0;  // in this window
    std::size_t _leftOut = 0;  // since the last count line
    Poco::Logger* _leftOutOn = nullptr;  // the logger of the last line left out
};
