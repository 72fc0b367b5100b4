#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Notification.h>
#include <Poco/Thread.h>

#include "Server/AgentNotifications.h"
#include "Server/LaneChannel.h"
#include "Server/RouterWorker.h"

class Server;

// Carries agent requests from any thread (client sessions, the console, the HTTP
// system API) to the agent, one at a time, on the router thread: a lane per device
// (the server's own requests have one of their own), served in turn, each in the order
// posted. Owned by the Server, which starts and stops it with itself.
class Router
{
public:
    explicit Router(Server& server);
    // Releases notifications still queued without handing them to the agent.
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Starts the router thread; notifications already waiting are handled first.
    // Does nothing while it runs. Any thread.
    void start();
    // Appends to the queue and returns at once, whether or not the thread runs; an
    // agent request is charged to its connection's device (Server::flow) until the
    // router thread has handed it over. Any thread; the queue itself has no limit, the
    // carriers hold each device to its bytes.
    void post(const Poco::AutoPtr<Poco::Notification>& notification);
    // Lets the thread handle what is queued, then ends it and waits for it, logging
    // "waiting..." every 500 ms. Does nothing while stopped. Any thread but the router's.
    void stop();
    bool isRunning() const;

    // Holds back every request from the agent until the matching release (a reload
    // brackets its stop of the instances and its load with them, so that what a phone
    // sends meanwhile reaches the reloaded remote instead of a stopped instance); returns
    // once a request being handed over has been. Any thread but the router's; a stop
    // waits for the release.
    void hold();
    void release();

private:
    Poco::Logger& _logger;
    Server& _server;
    LaneChannel _queue;
    RouterWorker _worker;
    Poco::Thread _thread;

    mutable Poco::FastMutex _mutex;  // serialises start and stop
    bool _running = false;           // guarded by _mutex
};
