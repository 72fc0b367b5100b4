#include "Server/Router.h"

#include "Server/Server.h"

Router::Router(Server& server)
    : _logger(Poco::Logger::get("Router")), _server(server), _worker(server, _queue)
{
}

Router::~Router()
{
    // A router still running here would outlive its worker; what is queued is dropped,
    // as the agent may already be gone.
    try {
        _queue.clear();
        stop();
    } catch (...) {
    }
}

void Router::start()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_running)
        return;
    _thread.start(_worker);
    _running = true;
}

void Router::post(const Poco::AutoPtr<Poco::Notification>& notification)
{
    // Charged from here: a device's carriers stop reading it while it has its bytes of
    // requests waiting here or on the event loop.
    Poco::AutoPtr<Poco::Notification> held(notification);
    LaneChannel::Lane lane = nullptr;
    if (auto* request = dynamic_cast<AgentRequestNotification*>(held.get())) {
        request->ticket = _server.flow()->ticket(request->request.connectionId, request->request.cost);
        lane = request->ticket.device().get();
    }
    _queue.post(lane, held);
}

void Router::stop()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // The end mark is only posted to a running thread, which always consumes it: a mark
    // left in the queue would end the thread of the next start right away.
    if (!_running)
        return;
    _queue.postEnd();
    while (!_thread.tryJoin(500))
        _logger.trace("waiting...");
    _running = false;
}

void Router::hold()
{
    _worker.hold();
}

void Router::release()
{
    _worker.release();
}

bool Router::isRunning() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _running;
}
