#pragma once

#include <condition_variable>
#include <mutex>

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

    // Hands nothing more to the agent until as many releases have come, and returns
    // once a request being handed over has been: what is posted meanwhile waits in
    // the queue, in order. Any thread but the router's.
    void hold();
    void release();

private:
    Poco::Logger& _logger;
    Server& _server;
    Poco::NotificationQueue& _queue;
    std::mutex _holdMutex;
    std::condition_variable _holdChanged;
    // guarded by _holdMutex
    int _holds = 0;
    bool _handing = false;  // a request is being handed to the agent
};
