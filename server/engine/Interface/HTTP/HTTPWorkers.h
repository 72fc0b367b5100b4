#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Runnable.h>

#include "Interface/HTTP/HTTPGate.h"

namespace Poco {
class ThreadPool;
namespace Net { class HTTPServerSession; }
}

// The HTTP interface's workers: each serves one request of a connection whose head
// HTTPGate has read, with a handler of the factory, as Poco's HTTP server would; then a
// kept-alive connection goes back to the gate and any other is closed. Connections wait
// in a queue of at most `maxQueued` while every worker is busy; threads come from the
// interface's pool, at most `maxThreads`, and give it back after a while without work.
//
// Threads: enqueue on the gate's thread; the workers on the pool's; stop from the
// interface's lifecycle. One mutex guards the queue and the thread counts.
class HTTPWorkers : public Poco::Runnable
{
public:
    // Reads and writes of a request that stall longer than the params' time-out end it.
    HTTPWorkers(Poco::ThreadPool& pool, int maxThreads, std::size_t maxQueued,
                Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::Net::HTTPServerParams::Ptr params);
    // Stops first.
    ~HTTPWorkers() override;
    HTTPWorkers(const HTTPWorkers&) = delete;
    HTTPWorkers& operator=(const HTTPWorkers&) = delete;

    // The gate the connections come from and go back to; set before the first enqueue.
    void setGate(HTTPGate& gate) { _gate = &gate; }

    // Queues a connection whose head is complete; false when the queue is full or the
    // workers stop (the caller closes it).
    bool enqueue(const HTTPGate::ConnectionPtr& connection);
    // Takes no more work, releases what is queued and waits up to `limit` for the
    // workers under way; true when none is left.
    bool stop(std::chrono::milliseconds limit);

    // Workers running, and of them those waiting for work.
    std::size_t threads() const;

    void run() override;

private:
    void serve(const HTTPGate::ConnectionPtr& connection);
    // One request of the session; true when the connection may carry another.
    bool serveRequest(Poco::Net::HTTPServerSession& session);

    Poco::ThreadPool& _pool;
    const int _maxThreads;
    const std::size_t _maxQueued;
    Poco::Net::HTTPRequestHandlerFactory::Ptr _factory;
    Poco::Net::HTTPServerParams::Ptr _params;
    HTTPGate* _gate = nullptr;

    mutable std::mutex _mutex;
    std::condition_variable _work;      // a connection queued, or stop
    std::condition_variable _finished;  // a worker ended
    // guarded by _mutex
    std::deque<HTTPGate::ConnectionPtr> _queue;
    int _threads = 0;
    int _idle = 0;
    bool _stopping = false;
};
