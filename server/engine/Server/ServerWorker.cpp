#include "Server/ServerWorker.h"

#include <exception>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NotificationQueue.h>

#include "Server/Server.h"
#include "Util/ExceptionText.h"

ServerWorker::ServerWorker(Poco::NotificationQueue& queue) : _logger(Poco::Logger::get("Server")), _queue(queue)
{
}

void ServerWorker::run()
{
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(_queue.waitDequeueNotification());
        if (notification.isNull())
            return;
        // One failing restart must not end the thread: later restart and stop requests
        // of the HTTP system API would be queued for ever.
        try {
            if (auto* restart = dynamic_cast<RestartAsyncNotification*>(notification.get())) {
                restart->server.restart();
            } else if (auto* stop = dynamic_cast<StopAsyncNotification*>(notification.get())) {
                stop->server.stop();
            } else {
                return;
            }
        } catch (...) {
            _logger.error(currentExceptionText());
        }
    }
}
