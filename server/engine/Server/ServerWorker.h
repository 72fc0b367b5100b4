#pragma once

#include <Poco/Notification.h>
#include <Poco/Runnable.h>

namespace Poco {
class Logger;
class NotificationQueue;
}
class Server;

// Asks the server thread for a restart: stop, clear the registry, load everything, start.
class RestartAsyncNotification : public Poco::Notification
{
public:
    explicit RestartAsyncNotification(Server& server) : server(server) {}
    Server& server;

protected:
    ~RestartAsyncNotification() override = default;
};

// Asks the server thread to stop the server.
class StopAsyncNotification : public Poco::Notification
{
public:
    explicit StopAsyncNotification(Server& server) : server(server) {}
    Server& server;

protected:
    ~StopAsyncNotification() override = default;
};

// Ends the server thread; posted by the Server's destructor.
class ServerStopNotification : public Poco::Notification
{
protected:
    ~ServerStopNotification() override = default;
};

// Body of the server thread: serves the server queue one request at a time in the
// order posted, until a ServerStopNotification.
class ServerWorker : public Poco::Runnable
{
public:
    explicit ServerWorker(Poco::NotificationQueue& queue);
    ServerWorker(const ServerWorker&) = delete;
    ServerWorker& operator=(const ServerWorker&) = delete;

    void run() override;

private:
    Poco::Logger& _logger;
    Poco::NotificationQueue& _queue;
};
