#include "Interface/HTTP/HTTPWorkers.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>

#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/HTTP/WorkerResponse.h"
#include "Util/Graveyard.h"

using Poco::Net::HTTPResponse;

namespace {

// How long the destructor lets the workers under way finish, before and after their
// sockets are shut down.
const std::chrono::milliseconds kDestructorLimit(2000);

// Hands the session's socket back before the session goes (it would close it): only
// the gate closes a connection, under its lock, so that a stop that shuts down the
// connections at the workers never reaches a descriptor number already reused.
class KeepSocket
{
public:
    explicit KeepSocket(Poco::Net::HTTPServerSession& session) : _session(session) {}
    ~KeepSocket()
    {
        try
        {
            _session.detachSocket();
        }
        catch (const std::exception&)
        {
            // Out of memory for the empty socket put in its place: the session closes it.
        }
    }
    KeepSocket(const KeepSocket&) = delete;
    KeepSocket& operator=(const KeepSocket&) = delete;

private:
    Poco::Net::HTTPServerSession& _session;
};

void sendError(Poco::Net::HTTPServerSession& session, HTTPResponse::HTTPStatus status)
{
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

// Whether the request's body has been read to its end by the handler, or it has none:
// only then does the next request begin where this one ended.
bool bodyDone(Poco::Net::HTTPServerRequest& request)
{
    if (request.getChunkedTransferEncoding())
        return request.stream().eof();
    if (request.hasContentLength())
        return request.getContentLength64() == 0 || request.stream().eof();
    const std::string& method = request.getMethod();
    return method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD ||
           method == Poco::Net::HTTPRequest::HTTP_DELETE;
}

// Reads what the handler left of a body the gate holds whole (it framed it, and it is
// all in memory: no read waits for the peer), so that the next request begins right
// after it. True when the body is read to its end.
bool skipHeldBody(Poco::Net::HTTPServerRequest& request)
{
    std::istream& in = request.stream();
    char buffer[8192];
    while (in.read(buffer, sizeof(buffer)))
    {
    }
    return in.eof() && !in.bad();
}

} // namespace

struct HTTPWorkers::Core : std::enable_shared_from_this<Core>
{
    Core(Poco::Net::HTTPRequestHandlerFactory::Ptr factory, Poco::Net::HTTPServerParams::Ptr params,
         const Limits& limits)
        : factory(std::move(factory)), params(std::move(params)), limits(limits)
    {
    }

    // set once, before any worker runs
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory;
    Poco::Net::HTTPServerParams::Ptr params;
    const Limits limits;
    std::unique_ptr<HTTPGate> gate;  // set by the owner's constructor, kept until the core goes

    std::mutex mutex;
    std::condition_variable wakeWorkers;  // a connection queued, or stop
    std::condition_variable finished;     // a worker ended
    // guarded by mutex
    std::deque<HTTPGate::ConnectionPtr> queue;
    std::deque<std::function<void()>> tasks;  // of defer
    std::map<unsigned, std::thread> workers;  // running and not given up on, by serial
    std::map<unsigned, pid_t> threadIds;      // the kernel's ids of those that have begun
    std::thread ended;  // the latest worker to end: joined by the next one to end, or by stop
    unsigned nextSerial = 0;
    int idle = 0;
    bool stopping = false;
};

HTTPWorkers::HTTPWorkers(const Poco::Net::ServerSocket& listening,
                         Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                         Poco::Net::HTTPServerParams::Ptr params, const Limits& limits)
    : _logger(Poco::Logger::get("HTTPInterface")),
      _core(std::make_shared<Core>(std::move(factory), std::move(params), limits))
{
    // The gate lives in the core and its thread ends before the core does.
    Core* core = _core.get();
    _core->gate = std::make_unique<HTTPGate>(
        listening, [core](const HTTPGate::ConnectionPtr& connection) { return enqueue(*core, connection); });
}

HTTPWorkers::~HTTPWorkers()
{
    try
    {
        stop(kDestructorLimit, kDestructorLimit);
    }
    catch (const std::exception& e)
    {
        _logger.error(std::string("http workers: ") + e.what());
    }
}

void HTTPWorkers::start(std::chrono::milliseconds headDeadline, std::size_t connectionCap, const BodyPace& bodyPace)
{
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        while (static_cast<int>(_core->workers.size()) < _core->limits.baseThreads)
            startWorker(_core);
    }
    _core->gate->setHeadDeadline(headDeadline);
    if (connectionCap > 0)
        _core->gate->setConnectionCap(connectionCap);
    _core->gate->setBodyPace(bodyPace);
    _core->gate->start();
}

void HTTPWorkers::setRefusalHandler(HTTPGate::RefusalHandler handler)
{
    _core->gate->setRefusalHandler(std::move(handler));
}

bool HTTPWorkers::defer(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(_core->mutex);
    if (_core->stopping || _core->tasks.size() >= kMaxDeferred)
        return false;
    _core->tasks.push_back(std::move(task));
    if (static_cast<int>(_core->tasks.size()) > _core->idle &&
        static_cast<int>(_core->workers.size()) < _core->limits.maxThreads)
    {
        try
        {
            startWorker(_core);
        }
        catch (const std::exception&)
        {
            // No thread to be had: a worker under way runs it when its request ends.
        }
    }
    _core->wakeWorkers.notify_one();
    return true;
}

void HTTPWorkers::stopGate()
{
    _core->gate->stop();
}

bool HTTPWorkers::stop(std::chrono::milliseconds abortAfter, std::chrono::milliseconds giveUpAfter)
{
    stopGate();
    std::deque<HTTPGate::ConnectionPtr> queued;
    std::unique_lock<std::mutex> lock(_core->mutex);
    _core->stopping = true;
    queued.swap(_core->queue);
    _core->wakeWorkers.notify_all();
    lock.unlock();
    for (const HTTPGate::ConnectionPtr& connection : queued)
        _core->gate->release(connection);
    lock.lock();
    bool ended = waitForWorkers(lock, abortAfter);
    if (!ended)
    {
        lock.unlock();
        _core->gate->abortServing();
        lock.lock();
        ended = waitForWorkers(lock, giveUpAfter);
        if (!ended)
            giveUp();
    }
    std::thread last = std::move(_core->ended);
    lock.unlock();
    if (last.joinable())
        last.join();
    return ended;
}

bool HTTPWorkers::waitForWorkers(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit)
{
    return _core->finished.wait_for(lock, limit, [this] { return _core->workers.empty(); });
}

void HTTPWorkers::giveUp()
{
    const int count = static_cast<int>(_core->workers.size());
    // They hold the core, and with it the gate, the factory and the params, until they
    // end; they cannot end while the core's mutex is held, so their ids are their own.
    for (auto& entry : _core->workers)
    {
        entry.second.detach();
        const auto id = _core->threadIds.find(entry.first);
        Graveyard::abandon(id == _core->threadIds.end() ? 0 : id->second);
    }
    _core->workers.clear();
    _core->threadIds.clear();
    _logger.error(Poco::format("gave up on %d http request(s) still served after the stop's limits: their "
                               "workers are left to end on their own",
                               count));
}

std::size_t HTTPWorkers::threads() const
{
    std::lock_guard<std::mutex> lock(_core->mutex);
    return _core->workers.size();
}

std::size_t HTTPWorkers::readingHeads() const
{
    return _core->gate->readingCount();
}

void HTTPWorkers::startWorker(const std::shared_ptr<Core>& core)
{
    const unsigned serial = core->nextSerial++;
    std::thread& slot = core->workers[serial];
    try
    {
        slot = std::thread(&HTTPWorkers::work, core, serial);
    }
    catch (...)
    {
        core->workers.erase(serial);
        throw;
    }
}

bool HTTPWorkers::enqueue(Core& core, const HTTPGate::ConnectionPtr& connection)
{
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.stopping || core.queue.size() >= core.limits.maxQueued)
        return false;
    core.queue.push_back(connection);
    if (static_cast<int>(core.queue.size()) > core.idle &&
        static_cast<int>(core.workers.size()) < core.limits.maxThreads)
    {
        try
        {
            startWorker(core.shared_from_this());
        }
        catch (const std::exception&)
        {
            // No thread to be had: the workers under way take the connection in turn.
        }
    }
    core.wakeWorkers.notify_one();
    return true;
}

void HTTPWorkers::work(std::shared_ptr<Core> core, unsigned serial)
{
    ::pthread_setname_np(::pthread_self(), "HTTP");
    std::thread previous;
    bool late = false;
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->threadIds[serial] = Graveyard::currentThreadId();
        while (true)
        {
            ++core->idle;
            const bool found = core->wakeWorkers.wait_for(lock, core->limits.idleTime, [&core] {
                return core->stopping || !core->queue.empty() || !core->tasks.empty();
            });
            --core->idle;
            if (!core->tasks.empty())
            {
                std::function<void()> task = std::move(core->tasks.front());
                core->tasks.pop_front();
                lock.unlock();
                runTask(task);
                task = nullptr;
                lock.lock();
                continue;
            }
            if (core->stopping)
                break;
            if (!found)
            {
                // Idle too long: only the base workers wait on.
                if (static_cast<int>(core->workers.size()) > core->limits.baseThreads)
                    break;
                continue;
            }
            HTTPGate::ConnectionPtr connection = std::move(core->queue.front());
            core->queue.pop_front();
            lock.unlock();
            serve(*core, connection);
            connection.reset();
            lock.lock();
        }
        const auto self = core->workers.find(serial);
        if (self == core->workers.end())
        {
            late = true;  // a stop gave up on this worker and let go of its thread
        }
        else
        {
            previous = std::move(core->ended);
            core->ended = std::move(self->second);
            core->workers.erase(self);
            core->threadIds.erase(serial);
        }
        core->finished.notify_all();
    }
    if (previous.joinable())
        previous.join();
    // Last: once no late worker is counted, the process may end normally.
    core.reset();
    if (late)
        Graveyard::abandonedEnded();
}

void HTTPWorkers::runTask(const std::function<void()>& task)
{
    try
    {
        task();
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("HTTPInterface").error("http workers: a deferred task failed: " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("HTTPInterface").error(std::string("http workers: a deferred task failed: ") + e.what());
    }
}

void HTTPWorkers::serve(Core& core, const HTTPGate::ConnectionPtr& connection)
{
    bool keep = false;
    try
    {
        // A peer that stops reading or sending holds a worker no longer than this.
        connection->socket.setReceiveTimeout(core.params->getTimeout());
        connection->socket.setSendTimeout(core.params->getTimeout());
        Poco::Net::HTTPServerSession session(connection->socket, core.params);
        const KeepSocket kept(session);
        // A relayed body the handler left unread would be lost to the gate's next read.
        keep = serveRequest(core, session, connection->readAhead()) && !connection->readAhead().relaying();
        if (keep)
        {
            // What the session read past this request is the next one's beginning.
            Poco::Buffer<char> rest(0);
            session.drainBuffer(rest);
            connection->readAhead().pushFront(rest.begin(), rest.size());
        }
    }
    catch (const Poco::Exception&)
    {
        keep = false;  // the peer went away, or the request could not be answered
    }
    catch (const std::exception&)
    {
        keep = false;
    }
    if (keep)
        core.gate->resume(connection);
    else
        core.gate->release(connection);
}

bool HTTPWorkers::serveRequest(Core& core, Poco::Net::HTTPServerSession& session, const ReadAheadSocketImpl& socket)
{
    try
    {
        WorkerResponse response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, core.params);
        response.setDate(Poco::Timestamp());
        response.setVersion(request.getVersion());
        response.setKeepAlive(core.params->getKeepAlive() && request.getKeepAlive());
        // The gate ends the pace of a body it holds whole; one still paced comes from the
        // socket, and what the handler leaves of it is not skipped: the reply says so.
        const bool bodyOnSocket = socket.pace().active();
        response.setBeforeSend([&request, bodyOnSocket](WorkerResponse& reply) {
            if (bodyOnSocket && !bodyDone(request))
                reply.setKeepAlive(false);
        });
        // Only a relayed body comes chunked: a reader of it learns of its failure (a
        // malformed chunk, an early end) from the exception, not from a short body.
        if (request.getChunkedTransferEncoding())
            request.stream().exceptions(std::ios::badbit);
        try
        {
            std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(core.factory->createRequestHandler(request));
            if (!handler)
            {
                sendError(session, HTTPResponse::HTTP_NOT_IMPLEMENTED);
                return false;
            }
            if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK)
                response.sendContinue();
            handler->handleRequest(request, response);
        }
        catch (const Poco::Exception& e)
        {
            http_replies::failed(response, e.displayText());
            return false;
        }
        catch (const std::exception& e)
        {
            http_replies::failed(response, e.what());
            return false;
        }
        const bool done = bodyDone(request) || (!bodyOnSocket && skipHeldBody(request));
        return core.params->getKeepAlive() && response.sent() && response.getKeepAlive() && done;
    }
    catch (const Poco::Net::NoMessageException&)
    {
        return false;  // the peer closed before a request
    }
    catch (const Poco::Net::MessageException&)
    {
        sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
        return false;
    }
}
