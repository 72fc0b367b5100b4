#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/UUID.h>

#include "Interface/HTTP/BodyPace.h"
#include "Interface/HTTP/ConnectionQuota.h"
#include "Util/FairShare.h"
#include "Interface/HTTP/ManagerLogin.h"
#include "Interface/Interface.h"
#include "Model/PacketHolder.h"

class HTTPFactory;
class Server;
class HTTPWorkers;
namespace Poco {
class Logger;
namespace Net { class HTTPRequestHandlerFactory; }
}

// The HTTP front end: the web-client API, the extension bridge, the manager's files
// (and the system API), chosen by the first path segment (HTTPFactory). HTTPGate
// accepts connections and reads each request's head on a thread of its own; only a
// complete request reaches a worker (HTTPWorkers), so slow clients hold no worker; an
// extension result that the gate refuses is posted to the hub as refused all the same,
// so that its script's wait ends. Web-client
// connections have no socket of their own: packets the Manager sends them wait in a
// bounded queue per connection until the browser polls; closing one drops its queue,
// but for a last reply before the close, which answers the request that caused it.
//
// Threads: start and stop from the threads that start and stop the server (and the
// console); send and close from any thread the Manager sends on (send with the Manager's
// lock held: the lock order is Manager, then this interface's queue mutex); requests on
// the worker threads of HTTPWorkers. The lifecycle mutex guards start and stop; the
// queue mutex guards the web-client registry and queues and is held only briefly, never
// while calling out.
class HTTPInterface : public Interface
{
public:
    // Worker threads: a request holds one while it is served; waiting polls and
    // extension queries take at most 2 * kMaxWaiting of them, so that a cheap request
    // always finds one. kMinThreads run from start to stop; the others end after
    // kWorkerIdleTime without work.
    static constexpr int kMinThreads = 2;
    static constexpr int kMaxThreads = 256;
    static constexpr std::chrono::milliseconds kWorkerIdleTime{5000};
    // Complete requests waiting for a worker; beyond that they get 503.
    static constexpr int kMaxQueuedConnections = 64;
    // Long polls and extension queries waiting at once, each; one over the bound is
    // answered at once (a poll with what is queued, a query with 408).
    static constexpr int kMaxWaiting = 64;
    // Open web-client connections (each a Manager connection with its packet queue),
    // shared among peer addresses once all are taken (ConnectionQuota::webClientPlaces):
    // a connect from an address within its share then takes the place of the
    // longest-idle connection of the addresses holding the most, when they hold at least
    // ConnectionQuota::kWebClientMargin more than it would, and from an address at its
    // share that of its own longest-idle one; never that of a client waiting in a poll.
    static constexpr std::size_t kMaxWebClients = ConnectionQuota::kMaxWebClients;
    // Packets kept per web-client connection; the oldest is dropped first.
    static constexpr std::size_t kMaxQueuedPackets = 256;
    // The longest wait of a poll.
    static constexpr long kPollMs = 5000;
    // A worker's read or write of a request or reply that stalls this long ends the
    // request; a body's reads wait for its pace instead (BodyPace), and the gate has a
    // deadline of its own for heads.
    static constexpr std::chrono::milliseconds kSocketTimeout{20000};

    HTTPInterface(Server& server, InterfaceHost& host);
    // Stops first. A request that a stop gave up on may still reach this interface: the
    // process then ends without destroying it (Graveyard::abandoned).
    ~HTTPInterface() override;

    // Starts the HTTP server when `interfaces.http.enable` and `manager.enable` are
    // true, on `interfaces.http.port` at `interfaces.http.address` (empty: 0.0.0.0
    // with `manager.remote`, else 127.0.0.1). Refuses an address beyond loopback unless
    // the manager login is on with a password (UnableToStart). True when running.
    bool start() override;
    // Stops the HTTP server, aborting the connections being served, wakes every
    // waiting poll and extension query and waits (up to 5 s) for the requests under
    // way; gives up on those still running after 1 s more and 5 s with their sockets
    // shut down (they keep what they use). Web-client connections stay registered.
    void stop() override;
    // Drops the connection's queue and registration, then reports it removed.
    void close(const Poco::UUID& id) override;
    // Closes as close does; on the thread that serves a request of `id` (Answer), what
    // was last sent to `id` there (the connection's last reply, sent just before) is kept
    // to answer that request instead of going with the queue.
    void closeAfterSending(const Poco::UUID& id) override;
    // Queues a copy of the packet for a web-client connection of this interface (others
    // are dropped) and wakes its polls.
    void send(const Poco::UUID& id, PacketHolder& holder) override;

    // Registers a new web-client connection named `name` for the peer `address` with
    // the Manager; with kMaxWebClients open, the longest-idle (idle from its latest
    // request or poll's end; one waiting in a poll never) of the addresses that may give
    // way (above) gives way, its connection removed; false (and nothing registered) when
    // none may. Worker threads.
    bool connectClient(const std::string& name, const std::string& address, Poco::UUID& id);
    // Whether `id` is a web-client connection of this interface that the Manager knows;
    // when it is, the request that asks counts as its activity (the longest-idle gives
    // way first).
    bool isWebClient(const Poco::UUID& id);
    // Removes and returns every queued packet of `id`, in the order sent.
    std::vector<PacketHolder> takePackets(const Poco::UUID& id);
    // Waits until packets for `id` are queued or come (a packet ends every poll of its
    // connection), the connection is closed, the interface stops or `timeout` passes,
    // then takes them. A wait over kMaxWaiting does not wait.
    std::vector<PacketHolder> waitForPackets(const Poco::UUID& id,
                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(kPollMs));

    // Admission of a long wait (poll or extension query): false when kMaxWaiting of that
    // kind wait already. Pair every true with leaveWait.
    bool enterWait(std::atomic<int>& waiting);
    void leaveWait(std::atomic<int>& waiting);
    std::atomic<int>& waitingQueries() { return _waitingQueries; }
    const std::atomic<int>& waitingPolls() const { return _waitingPolls; }

    // A web-client request of `id` served on this thread, from before its packet goes to
    // the Manager until after: what is sent to `id` on this thread meanwhile is queued one
    // packet late (at the next such send, or at the end), so that the last reply of a
    // connection closed after it answers the request rather than being dropped with the
    // queue or taken by a poll. One per thread at a time; never throws.
    class Answer
    {
    public:
        Answer(HTTPInterface& iface, const Poco::UUID& id);
        // Queues what is held back, unless the connection was closed after it.
        ~Answer();
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;

        // The connection's last reply when it was closed after it; null otherwise.
        std::unique_ptr<PacketHolder> lastReply();

    private:
        friend class HTTPInterface;
        HTTPInterface& _iface;
        const Poco::UUID _id;
        std::unique_ptr<PacketHolder> _held;  // the latest sent to _id on this thread
        bool _closed = false;
    };

    // Counts a request under way for stop's drain; the handlers hold one each.
    class ActiveRequest
    {
    public:
        explicit ActiveRequest(HTTPInterface& iface);
        ~ActiveRequest();
        ActiveRequest(const ActiveRequest&) = delete;
        ActiveRequest& operator=(const ActiveRequest&) = delete;

    private:
        HTTPInterface& _iface;
    };

    Server& server() const { return _server; }
    InterfaceHost& manager() const { return host(); }
    ManagerLogin& login() { return _login; }
    // How long a poll and an extension query wait at most (5 s and 30 s); tests
    // shorten them.
    void setWaitTimes(std::chrono::milliseconds poll, std::chrono::milliseconds query);
    std::chrono::milliseconds pollWait() const { return std::chrono::milliseconds(_pollMs.load()); }
    std::chrono::milliseconds queryWait() const { return std::chrono::milliseconds(_queryMs.load()); }

    // Whether stop is under way (handlers answer at once instead of waiting).
    bool stopping() const { return _stopping; }

    // The port bound by the latest start (0 before); tests bind port 0.
    int boundPort() const { return _boundPort; }

    // Tests: the deadline of a request's head (HTTPGate::kHeadDeadline); from the next
    // start.
    void setHeadDeadline(std::chrono::milliseconds deadline) { _headDeadline = deadline; }
    // Tests: the cap of open connections (ConnectionQuota::capFor); from the next start.
    void setConnectionCap(std::size_t cap) { _connectionCap = cap; }
    // Tests: the pace every request body must keep (BodyPace's rule); from the next start.
    void setBodyPace(const BodyPace& pace) { _bodyPace = pace; }
    // Tests: a worker's limit of one read or write (kSocketTimeout); from the next start.
    void setSocketTimeout(std::chrono::milliseconds timeout) { _socketTimeout = timeout; }
    // Tests: how long stop waits for the requests under way (5 s), and for the workers
    // before their sockets are shut down (1 s).
    void setStopLimits(std::chrono::milliseconds drain, std::chrono::milliseconds abortAfter);
    // Tests: how long a worker beyond kMinThreads waits for work; from the next start.
    void setWorkerIdleTime(std::chrono::milliseconds idleTime);
    // Tests: every request goes to a handler of `factory` (null: the interface's own
    // routing, HTTPFactory); from the next start.
    void setHandlerFactory(Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> factory);
    // Connections whose request (head or body) the gate is still reading, or that wait
    // for their next request (0 while stopped).
    std::size_t readingHeads() const;
    // Worker threads running, idle ones included (0 while stopped).
    std::size_t workerThreads() const;

private:
    struct WebClient
    {
        std::string address;  // the peer's
        std::deque<PacketHolder> packets;
        std::uint64_t queued = 0;  // packets ever queued: a poll ends when it moves
        std::chrono::steady_clock::time_point seen;  // its latest request, or a poll's end
        int polling = 0;  // polls waiting now: it is there, however long ago `seen` was
    };

    // Whether a connection of `address` would get a place (maybe another's); under
    // _queueMutex.
    bool hasRoomFor(const std::string& address);
    // The connection whose place `address` would take at the cap (end() when none may
    // give way); under _queueMutex.
    std::map<Poco::UUID, WebClient>::iterator placeGivingWayTo(const std::string& address);
    // Takes a place for `address`, ending the longest-idle connection that must give
    // way (its id in `evicted`, already forgotten here), never one with a poll waiting;
    // under _queueMutex.
    bool takePlace(const std::string& address, Poco::UUID& evicted);
    // The Answer this thread holds for `id` of this interface, or null.
    Answer* answering(const Poco::UUID& id) const;
    // Appends a packet to a connection's bounded queue and wakes its polls; under
    // _queueMutex.
    void queuePacket(WebClient& client, const PacketHolder& holder);
    // Forgets a connection and gives its place back; under _queueMutex.
    void forgetClient(std::map<Poco::UUID, WebClient>::iterator it);
    // The gate refused a request with `status` after its head came: when it posted an
    // extension result, the result is posted as refused on a worker of `workers` (the
    // hub's subscribers may block). The gate's thread; never throws.
    void noteRefusal(HTTPWorkers& workers, const std::string& head, int status);

    Poco::Logger& _logger;
    Server& _server;
    ManagerLogin _login;

    mutable Poco::Mutex _lifecycleMutex;  // recursive; start and stop
    // guarded by _lifecycleMutex
    std::unique_ptr<HTTPWorkers> _workers;  // the gate and the workers; set while started
    Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> _handlerFactory;  // tests; null: HTTPFactory
    std::chrono::milliseconds _headDeadline;
    std::size_t _connectionCap = 0;  // 0: from the descriptor limit
    BodyPace _bodyPace;
    std::chrono::milliseconds _socketTimeout{kSocketTimeout};
    std::chrono::milliseconds _workerIdleTime{kWorkerIdleTime};
    std::chrono::milliseconds _drainLimit;
    std::chrono::milliseconds _abortAfter;

    std::mutex _queueMutex;
    std::condition_variable _packetsReady;  // notified under _queueMutex
    // guarded by _queueMutex
    std::map<Poco::UUID, WebClient> _clients;
    FairShare _places = ConnectionQuota::webClientPlaces();  // of _clients, by address

    std::atomic<bool> _stopping{false};
    std::atomic<int> _boundPort{0};
    std::atomic<long> _pollMs{kPollMs};
    std::atomic<long> _queryMs{30000};
    std::atomic<int> _waitingPolls{0};
    std::atomic<int> _waitingQueries{0};
    std::mutex _activeMutex;
    std::condition_variable _activeDone;
    int _active = 0;  // guarded by _activeMutex
};
