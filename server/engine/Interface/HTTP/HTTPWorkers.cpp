#include "Interface/HTTP/HTTPWorkers.h"

#include <memory>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/ThreadPool.h>

using Poco::Net::HTTPResponse;

namespace {

// A worker with nothing to do gives its thread back to the pool after this long.
const auto kIdleTime = std::chrono::seconds(5);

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

} // namespace

HTTPWorkers::HTTPWorkers(Poco::ThreadPool& pool, int maxThreads, std::size_t maxQueued,
                         Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                         Poco::Net::HTTPServerParams::Ptr params)
    : _pool(pool), _maxThreads(maxThreads), _maxQueued(maxQueued), _factory(std::move(factory)),
      _params(std::move(params))
{
}

HTTPWorkers::~HTTPWorkers()
{
    stop(std::chrono::milliseconds(5000));
}

bool HTTPWorkers::enqueue(const HTTPGate::ConnectionPtr& connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopping || _queue.size() >= _maxQueued)
        return false;
    _queue.push_back(connection);
    if (static_cast<int>(_queue.size()) > _idle && _threads < _maxThreads)
    {
        try
        {
            _pool.start(*this, "HTTP");
            ++_threads;
        }
        catch (const Poco::NoThreadAvailableException&)
        {
            // The pool is full: the workers under way take the connection in turn.
        }
    }
    _work.notify_one();
    return true;
}

bool HTTPWorkers::stop(std::chrono::milliseconds limit)
{
    std::deque<HTTPGate::ConnectionPtr> queued;
    std::unique_lock<std::mutex> lock(_mutex);
    _stopping = true;
    queued.swap(_queue);
    _work.notify_all();
    lock.unlock();
    for (const HTTPGate::ConnectionPtr& connection : queued)
        _gate->release(connection);
    lock.lock();
    return _finished.wait_for(lock, limit, [this] { return _threads == 0; });
}

std::size_t HTTPWorkers::threads() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<std::size_t>(_threads);
}

void HTTPWorkers::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (true)
    {
        ++_idle;
        const bool found = _work.wait_for(lock, kIdleTime, [this] { return _stopping || !_queue.empty(); });
        --_idle;
        if (!found || _stopping)
            break;
        HTTPGate::ConnectionPtr connection = _queue.front();
        _queue.pop_front();
        lock.unlock();
        serve(connection);
        connection.reset();
        lock.lock();
    }
    --_threads;
    _finished.notify_all();
}

void HTTPWorkers::serve(const HTTPGate::ConnectionPtr& connection)
{
    bool keep = false;
    try
    {
        // A peer that stops reading or sending holds a worker no longer than this.
        connection->socket.setReceiveTimeout(_params->getTimeout());
        connection->socket.setSendTimeout(_params->getTimeout());
        Poco::Net::HTTPServerSession session(connection->socket, _params);
        keep = serveRequest(session);
        if (keep)
        {
            // What the session read past this request is the next one's beginning.
            Poco::Buffer<char> rest(0);
            session.drainBuffer(rest);
            connection->readAhead().pushFront(rest.begin(), rest.size());
            session.detachSocket();  // else the session closes it when it goes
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
        _gate->resume(connection);
    else
        _gate->release(connection);
}

bool HTTPWorkers::serveRequest(Poco::Net::HTTPServerSession& session)
{
    try
    {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, _params);
        response.setDate(Poco::Timestamp());
        response.setVersion(request.getVersion());
        response.setKeepAlive(_params->getKeepAlive() && request.getKeepAlive());
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(_factory->createRequestHandler(request));
        if (!handler)
        {
            sendError(session, HTTPResponse::HTTP_NOT_IMPLEMENTED);
            return false;
        }
        if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK)
            response.sendContinue();
        try
        {
            handler->handleRequest(request, response);
        }
        catch (const Poco::Exception&)
        {
            if (!response.sent())
                sendError(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            return false;
        }
        return _params->getKeepAlive() && response.sent() && response.getKeepAlive() && bodyDone(request);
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
