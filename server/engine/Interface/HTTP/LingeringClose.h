#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>

#include <Poco/Net/StreamSocket.h>

// Closes connections after their last reply the way that lets the peer read it: the
// sending side is shut down, and what the peer still sends is read and thrown away
// until it closes, kLingerBytes came or kLingerTime passed; only then is the socket
// closed. Closed at once, the socket would answer the peer's next bytes with a reset,
// which can take the reply with it (a client still sending a refused body sees
// "connection reset" in place of the status).
//
// Watched in the gate's epoll (level-triggered, by descriptor), outside the connection
// cap: at most kMaxLingering at once, the oldest closed first to make room. Gate thread
// only.
class LingeringClose
{
public:
    using Clock = std::chrono::steady_clock;

    // Long enough for a client to send the rest of a body it began and read the reply,
    // short enough that a peer that never closes holds a descriptor briefly.
    static constexpr std::chrono::milliseconds kLingerTime{5000};
    // A body a little past the largest one a handler reads whole (4 MiB) and refuses.
    static constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
    // Their descriptors come from the reserve beside the connection cap.
    static constexpr std::size_t kMaxLingering = 64;

    LingeringClose() = default;
    ~LingeringClose() { closeAll(); }
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // The epoll to watch in; set before add.
    void attach(int epoll) { _epoll = epoll; }
    // Shuts down the socket's sending side and watches it until it is closed; closed at
    // once when it cannot be watched. `owner` keeps the socket and is let go of when it
    // is closed: the socket's own count of references is not seen to order a delete on
    // another thread, a shared pointer is. Returns its deadline.
    Clock::time_point add(Poco::Net::StreamSocket& socket, std::shared_ptr<void> owner);
    // Reads and drops what came on `fd` when it lingers here; false when it does not.
    bool readFrom(int fd);
    // Closes the sockets whose time ran out; the next deadline (max when none is left).
    Clock::time_point expire(Clock::time_point now);
    void closeAll();
    std::size_t count() const { return _sockets.size(); }

private:
    struct Lingering
    {
        std::shared_ptr<void> owner;
        Poco::Net::StreamSocket* socket;  // owned by owner
        Clock::time_point deadline;
        std::size_t left;  // bytes still read before it is closed
    };

    void close(std::map<int, Lingering>::iterator it);

    int _epoll = -1;
    std::map<int, Lingering> _sockets;  // by descriptor
};
