#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>

#include "Interface/HTTP/ReadAheadSocketImpl.h"
#include "Interface/LogThrottle.h"

namespace Poco { class Logger; }

// The front door of the HTTP interface: one thread that accepts connections and reads
// each request's line and headers (its head) with epoll, so that a slow client holds
// no worker thread; only a connection whose head is complete goes to the workers
// (HTTPWorkers), and a kept-alive one comes back here after each request.
//
// Limits: the whole head must arrive within the head deadline, counted from the
// connection's first byte (a new connection that sends nothing is closed after the same
// time) or from the end of the previous request on a kept-alive connection: then 408
// and close (a silent close when nothing of a request came). At most kMaxPerAddress
// connections per peer address and kMaxConnections in all are open, here and at the
// workers together; one more is closed at once. A head over kMaxHeadBytes gets 431.
//
// Threads: the gate's own thread reads; workers call resume and release; start, stop
// and abortServing come from its owner, HTTPWorkers, which keeps it until the last
// worker is done with it. One mutex guards the counts, the connections out at the
// workers (with their sockets: closed only under it) and those coming back.
class HTTPGate : public Poco::Runnable
{
public:
    static constexpr std::size_t kMaxPerAddress = 64;
    static constexpr std::size_t kMaxConnections = 1024;  // with kMaxHeadBytes: at most 80 MiB read ahead
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kHeadDeadline{10000};

    // One accepted connection: its socket (whose read-ahead bytes hold what the gate has
    // read), the peer address it counts against and, while the gate reads, its deadline.
    struct Connection
    {
        Connection(poco_socket_t fd, std::string peer);

        ReadAheadSocketImpl& readAhead() { return *_impl; }

        Poco::Net::StreamSocket socket;
        const std::string peer;
        std::chrono::steady_clock::time_point deadline;
        bool fresh = true;  // no byte came yet on this new connection
        bool counted = true;  // guarded by the gate's mutex; false once closed and forgotten
        std::size_t scanned = 0;  // bytes of the read-ahead looked at for the head's end

    private:
        ReadAheadSocketImpl* _impl;  // owned by socket
    };
    using ConnectionPtr = std::shared_ptr<Connection>;
    // Takes a connection whose head is complete; false when there is no room (the gate
    // then answers 503 and closes it).
    using ReadyHandler = std::function<bool(const ConnectionPtr&)>;

    HTTPGate(const Poco::Net::ServerSocket& listening, ReadyHandler ready);
    // Stops first.
    ~HTTPGate() override;
    HTTPGate(const HTTPGate&) = delete;
    HTTPGate& operator=(const HTTPGate&) = delete;

    // Starts the gate's thread. Throws Poco::SystemException when epoll cannot be set up.
    void start();
    // Ends the thread and closes the listening socket and every connection it reads;
    // those at the workers are closed when their request ends. Idempotent.
    void stop();
    // Shuts down the sockets of the connections at the workers, so that their requests
    // end (for a stop that cannot wait longer). Any thread. The workers never close a
    // connection's socket themselves: they hand it back through resume or release.
    void abortServing();

    // A worker is done with a request and the connection stays open: its next head is
    // read here (at once when its bytes came already). After stop it is closed.
    void resume(const ConnectionPtr& connection);
    // A worker is done with the connection: closed and no longer counted.
    void release(const ConnectionPtr& connection);

    // Tests: the head deadline (kHeadDeadline by default); set before start.
    void setHeadDeadline(std::chrono::milliseconds deadline) { _headDeadline = deadline; }
    // Connections whose head the gate is reading, and open connections in all.
    std::size_t readingCount() const { return _readingCount; }
    std::size_t openCount() const;

    void run() override;

private:
    bool admit(const std::string& peer);
    void forget(const ConnectionPtr& connection);
    void acceptAll();
    void readFrom(const ConnectionPtr& connection);
    void takeResumed();
    // Hands the connection to the workers when its head is complete; true then.
    bool handOverIfComplete(const ConnectionPtr& connection);
    void watch(const ConnectionPtr& connection);
    void closeReading(const ConnectionPtr& connection, int status);
    void expire();
    // Called with _mutex held: the wake-up descriptor is closed under it.
    void wake();

    Poco::Logger& _logger;
    Poco::Net::ServerSocket _listening;
    ReadyHandler _ready;
    LogThrottle _refusals;  // gate thread only
    std::chrono::milliseconds _headDeadline{kHeadDeadline};
    Poco::Thread _thread;
    bool _joinPending = false;  // started and not yet joined; start and stop only
    int _epoll = -1;   // closed under _mutex at stop
    int _wakeFd = -1;  // written and closed under _mutex
    std::atomic<bool> _stopping{false};
    std::atomic<std::size_t> _readingCount{0};

    // gate thread only
    std::map<int, ConnectionPtr> _reading;  // by socket
    std::chrono::steady_clock::time_point _nextExpiry;
    std::chrono::steady_clock::time_point _acceptPausedUntil;
    bool _acceptWatched = true;

    mutable std::mutex _mutex;
    // guarded by _mutex
    std::map<std::string, std::size_t> _perAddress;
    std::size_t _open = 0;
    std::set<ConnectionPtr> _serving;  // out at the workers, every one counted
    std::deque<ConnectionPtr> _resumed;
    bool _stopped = false;
};
