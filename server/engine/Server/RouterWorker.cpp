#include "Server/RouterWorker.h"

#include <exception>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "Server/AgentNotifications.h"
#include "Server/IAgentClient.h"
#include "Server/LaneChannel.h"
#include "Server/Server.h"
#include "Util/ExceptionText.h"

namespace {

void dispatch(Server& server, Poco::Notification* notification)
{
    if (auto* load = dynamic_cast<AgentLoadNotification*>(notification))
        server.getClient().loadRemote(load->request);
    else if (auto* state = dynamic_cast<AgentStateNotification*>(notification))
        server.getClient().stateRemote(state->request);
    else if (auto* unload = dynamic_cast<AgentUnloadNotification*>(notification))
        server.getClient().unloadRemote(unload->request);
    else if (auto* action = dynamic_cast<AgentActionNotification*>(notification))
        server.getClient().runAction(action->request, action->action);
}

}  // namespace

RouterWorker::RouterWorker(Server& server, LaneChannel& queue)
    : _logger(Poco::Logger::get("RouterWorker")), _server(server), _queue(queue)
{
}

void RouterWorker::run()
{
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification;
        if (!_queue.take(notification))
            return;
        {
            std::unique_lock<std::mutex> lock(_holdMutex);
            _holdChanged.wait(lock, [this] { return _holds == 0; });
            _handing = true;
        }
        // One failing request must not end the thread: every later client request
        // would wait in the queue until the next server start.
        try {
            dispatch(_server, notification.get());
        } catch (...) {
            _logger.error(currentExceptionText());
        }
        {
            std::lock_guard<std::mutex> lock(_holdMutex);
            _handing = false;
        }
        _holdChanged.notify_all();
        // Its handlers, if any, are charged on the event loop now.
        if (auto* request = dynamic_cast<AgentRequestNotification*>(notification.get()))
            request->ticket.release();
    }
}

void RouterWorker::hold()
{
    std::unique_lock<std::mutex> lock(_holdMutex);
    ++_holds;
    _holdChanged.wait(lock, [this] { return !_handing; });
}

void RouterWorker::release()
{
    {
        std::lock_guard<std::mutex> lock(_holdMutex);
        if (_holds > 0)
            --_holds;
    }
    _holdChanged.notify_all();
}
