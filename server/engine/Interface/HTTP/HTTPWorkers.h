#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>

#include "Interface/HTTP/HTTPGate.h"

namespace Poco {
class Logger;
namespace Net {
class HTTPServerSession;
class ServerSocket;
}
}

// What serves the HTTP interface's requests, from the listening socket to the handlers:
// the gate (HTTPGate) that accepts connections and reads each request's head, and the
// workers, each of which serves one request of a connection whose head is complete
// with a handler of the factory, as Poco's HTTP server would; then a kept-alive
// connection goes back to the gate and any other lingers there before it is closed.
// Connections wait in a queue of at most `maxQueued` while every worker is busy; at
// most `maxThreads` workers run, `baseThreads` of them from start to stop and the
// others only until they have been idle for `idleTime`. Between requests the workers
// also run short tasks that must not run on the gate's thread (defer).
//
// The gate and the workers' state form one core, shared by this owner and every worker
// thread: a stop that runs out of time gives up on the workers still serving (they are
// left to end on their own) and the core stays as long as one of them needs it, so
// nothing is freed under a request. Such workers are given up on through the Graveyard,
// and the process then ends through _Exit.
//
// Threads: start and stop from the interface's lifecycle (under its lock); the gate's
// own thread queues connections; the workers run on threads of their own. One mutex of
// the core guards the queue and the workers; lock order: the core's mutex, then the
// gate's (the gate never calls out with its mutex held).
class HTTPWorkers
{
public:
    // Tasks waiting for a worker at once; one more is dropped. Each is small (a refused
    // extension result's id and tag) and comes of a refusal that a worker runs in a
    // moment: only workers all held for long with refusals pouring in fill them.
    static constexpr std::size_t kMaxDeferred = 256;

    // The worker counts, the queue's length and how long a worker beyond the base waits
    // for work before it ends.
    struct Limits
    {
        int baseThreads;
        int maxThreads;
        std::size_t maxQueued;
        std::chrono::milliseconds idleTime;
    };

    // Reads and writes of a request that stall longer than the params' time-out end it.
    // Nothing runs until start.
    HTTPWorkers(const Poco::Net::ServerSocket& listening, Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                Poco::Net::HTTPServerParams::Ptr params, const Limits& limits);
    // Stops first, giving up after a few seconds.
    ~HTTPWorkers();
    HTTPWorkers(const HTTPWorkers&) = delete;
    HTTPWorkers& operator=(const HTTPWorkers&) = delete;

    // Starts the base workers and the gate, whose head deadline is `headDeadline`, whose
    // connection cap is `connectionCap` (0: from the descriptor limit) and whose bodies
    // keep `bodyPace`. Throws (Poco::SystemException, std::system_error) when either
    // cannot start; the caller then destroys this owner, which stops what did start.
    void start(std::chrono::milliseconds headDeadline, std::size_t connectionCap = 0,
               const BodyPace& bodyPace = BodyPace());
    // Who hears of the gate's refusals (HTTPGate::RefusalHandler); before start.
    void setRefusalHandler(HTTPGate::RefusalHandler handler);
    // Runs `task` on a worker thread, before the connections that wait, with nothing
    // of the caller's held; tasks queued when the stop begins still run before the
    // workers end. What it throws is logged. False (dropped) with kMaxDeferred waiting
    // or once stopping. Any thread; the gate's calls it with no lock held.
    bool defer(std::function<void()> task);
    // Closes the door: no new connection or request; those being served go on.
    // Idempotent.
    void stopGate();
    // Stops the gate, releases what is queued and waits up to `abortAfter` for the
    // workers under way; then shuts the sockets of their connections down and waits up
    // to `giveUpAfter` more. True when every worker ended; false when some were given up
    // on (an error line says how many). Idempotent.
    bool stop(std::chrono::milliseconds abortAfter, std::chrono::milliseconds giveUpAfter);

    // Workers running, idle ones included (0 after stop).
    std::size_t threads() const;
    // Connections whose head the gate is reading.
    std::size_t readingHeads() const;

private:
    struct Core;

    // The body of a worker thread; lets go of the core before it ends.
    static void work(std::shared_ptr<Core> core, unsigned serial);
    // Starts one more worker; the core's mutex held.
    static void startWorker(const std::shared_ptr<Core>& core);
    // Queues a connection whose head is complete; false when the queue is full or the
    // workers stop (the gate then answers 503). The gate's thread.
    static bool enqueue(Core& core, const HTTPGate::ConnectionPtr& connection);
    static void serve(Core& core, const HTTPGate::ConnectionPtr& connection);
    // The barrier of a deferred task.
    static void runTask(const std::function<void()>& task);
    // One request of the session on `socket`; true when the connection may carry
    // another. A body the gate holds whole and the handler left unread is skipped; one
    // left unread on the socket ends the connection, and the reply says so.
    static bool serveRequest(Core& core, Poco::Net::HTTPServerSession& session, const ReadAheadSocketImpl& socket);
    // Waits up to `limit` until no worker runs; the core's mutex held by `lock`.
    bool waitForWorkers(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit);
    // Leaves the workers still running to themselves; the core's mutex held.
    void giveUp();

    Poco::Logger& _logger;
    const std::shared_ptr<Core> _core;
};
