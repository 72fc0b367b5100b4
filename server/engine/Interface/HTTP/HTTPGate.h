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

#include "Interface/HTTP/BodyPace.h"
#include "Interface/HTTP/ConnectionQuota.h"
#include "Util/FairShare.h"
#include "Interface/HTTP/GateConnection.h"
#include "Interface/HTTP/LingeringClose.h"
#include "Interface/HTTP/ReadAheadSocketImpl.h"
#include "Interface/HTTP/RequestFraming.h"
#include "Util/WakeUpEvent.h"

namespace Poco { class Logger; }

// The front door of the HTTP interface: one thread that accepts connections and reads
// each request's line and headers (its head) and, up to kMaxGateBody, its body with
// epoll, so that a slow client holds no worker thread; only a connection whose request
// is complete goes to the workers (HTTPWorkers), and a kept-alive one comes back here
// after each request. Requests are framed strictly (RequestFraming) and handed over in
// one rewritten form, so that Poco's reader at the workers reads them as the gate did.
//
// Limits: the whole head must arrive within the head deadline, counted from the
// connection's first byte (a new connection that sends nothing is closed after the same
// time) or from the end of the previous request on a kept-alive connection: then 408 and
// close (a silent close when nothing of a request came). A body, read here, by a worker
// or through a relay, must keep its pace (BodyPace: an allowance, then a minimum rate),
// else 408. The shares and their numbers are ConnectionQuota's, the rule of whose
// addresses give way FairShare's, which connection gives way HTTPAdmission's; this
// reader only acts on the choice:
// - bodies read here take their length of the body room (a chunked one kMaxGateBody);
//   the body of an address holding the most bytes that is furthest behind its pace
//   gives way (503), else the body goes to a worker as a large one;
// - large requests (a worker reads their body): the one furthest behind its pace gives
//   way, its worker's read failing at once so that its handler answers 503 before the
//   lingering close; else the newcomer gets 503. A chunked one goes on through a
//   ChunkRelay once it outgrows kMaxGateBody, or from its start without room;
// - connections, here and at the workers together: one this gate reads a head of, or
//   that waits for its next request, gives way, the one whose last byte came longest
//   ago, one with bytes waiting on its socket unread only when no quiet one may (it gets
//   503 as a request that began); else the newcomer gets 503 (and lingers).
// The cap follows the descriptor limit (ConnectionQuota::capFor). A head over
// kMaxHeadBytes gets 431. After any answer of the gate with a status (a refusal, a
// time-out, an eviction with 503) and after a worker ends a connection, it lingers
// (LingeringClose) so that the peer reads the answer; a lingering connection no longer
// counts against the cap. Such an answer to a request whose head had come whole is told,
// with that head, to the refusal handler, so that whoever waits for the request's body
// hears of it.
//
// Threads: the gate's own thread reads; workers call resume and release; start, stop
// and abortServing come from its owner, HTTPWorkers, which keeps it until the last
// worker is done with it. One mutex guards the counts, the connections out at the
// workers (with their sockets: closed only under it while there) and those coming back
// or released; a lingering connection is the gate thread's alone.
class HTTPGate : public Poco::Runnable
{
public:
    // With kMaxHeadBytes: at most 64 MiB of heads read ahead.
    static constexpr std::size_t kMaxConnections = ConnectionQuota::kMaxConnections;
    static constexpr std::size_t kMaxHeadBytes = RequestFraming::kMaxHeadBytes;
    static constexpr std::chrono::milliseconds kHeadDeadline{10000};
    static constexpr std::size_t kMaxGateBody = ConnectionQuota::kMaxGateBody;
    static constexpr std::size_t kMaxGateBodies = ConnectionQuota::kMaxGateBodies;
    static constexpr std::size_t kMaxLarge = ConnectionQuota::kMaxLarge;

    using Connection = GateConnection;
    using ConnectionPtr = GateConnectionPtr;
    // Takes a connection whose request is complete (or whose body a worker reads); false
    // when there is no room (the gate then answers 503 and closes it).
    using ReadyHandler = std::function<bool(const ConnectionPtr&)>;
    // Hears that the gate answered a request whose head had come whole with `status`
    // (its body refused, too slow or giving way, or no worker to take it), given the
    // head as the gate holds it. Called on the gate's thread with no lock held: it must
    // not block, and never throws.
    using RefusalHandler = std::function<void(const std::string& head, int status)>;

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
    // A worker is done with the connection: no longer counted, and closed once it has
    // lingered (at once after stop).
    void release(const ConnectionPtr& connection);

    // Tests: the head deadline (kHeadDeadline by default) and the connection cap
    // (ConnectionQuota::capFor the descriptor limit); set before start.
    void setHeadDeadline(std::chrono::milliseconds deadline) { _headDeadline = deadline; }
    void setConnectionCap(std::size_t cap) { _quota.setCap(cap); }
    // Tests: the pace every body must keep (BodyPace's by default); set before start.
    void setBodyPace(const BodyPace& pace) { _bodyPace = pace; }
    // Who hears of refusals (none by default); set before start.
    void setRefusalHandler(RefusalHandler handler) { _refused = std::move(handler); }
    // Connections whose request the gate is reading (or that wait for one), and open
    // connections in all.
    std::size_t readingCount() const { return _readingCount; }
    std::size_t openCount() const;

    void run() override;

private:
    ConnectionQuota::Admission admit(const std::string& peer);
    // At the cap: closes a connection for `peer` when FairShare lets one give way; true
    // then. Gate thread only.
    bool evictFor(const std::string& peer);
    // Answers a connection refused at the cap with 503 and lets it linger. Gate thread
    // only.
    void refuse(int fd, const std::string& peer);
    // With all large requests taken: the one furthest behind its pace of the addresses
    // FairShare names gives way, and `peer` takes its place; called with _mutex held. The
    // address that gave way; empty when `peer` must wait.
    std::string takeLargeFrom(const std::string& peer);
    // Gate thread only.
    void logEviction(const char* what, const std::string& holder, const std::string& peer);
    void forget(const ConnectionPtr& connection);
    // Called with _mutex held: stops counting the connection; false when it was not.
    bool uncount(const ConnectionPtr& connection);
    // No longer counts the connection and lets it linger before it is closed. Gate
    // thread only.
    void closeLingering(const ConnectionPtr& connection);
    // Called with _mutex held.
    void dropLarge(const ConnectionPtr& connection);
    void acceptAll();
    void readFrom(const ConnectionPtr& connection);
    void takeResumed();
    // Moves the connection's request on with what its read-ahead holds: hands it over
    // when complete, answers and closes it when refused; true when it left the gate.
    bool advance(const ConnectionPtr& connection);
    // Takes the body room for the connection's body (another's may give way); false when
    // it goes to a worker instead.
    bool holdBody(const ConnectionPtr& connection);
    void releaseBody(const ConnectionPtr& connection);
    // Hands the connection to the workers (with a body left for them to read when
    // `large`); true (it left the gate, handed over or refused).
    bool handOver(const ConnectionPtr& connection, bool large);
    // False when it cannot be watched (then it is closed).
    bool watch(const ConnectionPtr& connection);
    void closeReading(const ConnectionPtr& connection, int status);
    // Tells the refusal handler of a refusal with `status` once the head had come;
    // `rewritten` when the head is in its one form (handed over). Gate thread only.
    void tellRefusal(const ConnectionPtr& connection, int status, bool rewritten);
    void expire();

    Poco::Logger& _logger;
    Poco::Net::ServerSocket _listening;
    ReadyHandler _ready;
    RefusalHandler _refused;  // set before start
    std::chrono::milliseconds _headDeadline{kHeadDeadline};
    const std::size_t _descriptors;  // the limit when made
    Poco::Thread _thread;
    bool _joinPending = false;  // started and not yet joined; start and stop only
    int _epoll = -1;   // closed under _mutex at stop
    WakeUpEvent _wakeUp;  // for stop and resumed connections; lives as long as the gate
    std::atomic<bool> _stopping{false};
    std::atomic<std::size_t> _readingCount{0};

    // gate thread only
    std::map<int, ConnectionPtr> _reading;  // by socket
    std::chrono::steady_clock::time_point _nextExpiry;
    std::chrono::steady_clock::time_point _acceptPausedUntil;
    bool _acceptWatched = true;
    BodyPace _bodyPace;  // the rule; each connection's socket keeps its own copy
    LingeringClose _lingering;

    mutable std::mutex _mutex;
    // guarded by _mutex
    ConnectionQuota _quota;
    std::set<ConnectionPtr> _serving;  // out at the workers, every one counted
    std::deque<ConnectionPtr> _resumed;
    std::deque<ConnectionPtr> _released;  // by workers, to linger
    bool _stopped = false;
};
