#pragma once

#include <condition_variable>
#include <mutex>

#include <Poco/Runnable.h>

namespace Poco { class Logger; }
class LaneChannel;
class Server;

// Body of the router thread: takes the agent notifications of the router's queue in
// turn and hands each to the IAgentClient that Server::getClient gives at that moment.
// Runs on the router thread only.
class RouterWorker : public Poco::Runnable
{
public:
    RouterWorker(Server& server, LaneChannel& queue);
    RouterWorker(const RouterWorker&) = delete;
    RouterWorker& operator=(const RouterWorker&) = delete;

    // Returns at the queue's end mark.
    void run() override;

    // Hands nothing more to the agent until as many releases have come, and returns
    // once a request being handed over has been: what is posted meanwhile waits in
    // the queue, in order. Any thread but the router's.
    void hold();
    void release();

private:
    Poco::Logger& _logger;
    Server& _server;
    LaneChannel& _queue;
    std::mutex _holdMutex;
    std::condition_variable _holdChanged;
    // guarded by _holdMutex
    int _holds = 0;
    bool _handing = false;  // a request is being handed to the agent
};
