#pragma once

#include <Poco/Runnable.h>

namespace Poco {
class Logger;
class NotificationQueue;
}
class Server;

// Body of the router thread: takes the agent notifications of the router's queue in
// the order posted and hands each to the IAgentClient that Server::getClient gives
// at that moment. Runs on the router thread only.
class RouterWorker : public Poco::Runnable
{
public:
    RouterWorker(Server& server, Poco::NotificationQueue& queue);
    RouterWorker(const RouterWorker&) = delete;
    RouterWorker& operator=(const RouterWorker&) = delete;

    // Returns on a StopNotification or when the queue is woken without one.
    void run() override;

private:
    Poco::Logger& _logger;
    Server& _server;
    Poco::NotificationQueue& _queue;
};
