#include "Server/ExtensionHub.h"

#include <Poco/AutoPtr.h>

ExtensionHub::ExtensionHub(Server&) : _logger(Poco::Logger::get("Extension"))
{
}

void ExtensionHub::enable()
{
    _enabled = true;
}

void ExtensionHub::disable()
{
    if (!_enabled.exchange(false))
        return;
    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto& entry : _queues)
        entry.second->wakeUpAll();
    _queues.clear();
}

Poco::SharedPtr<Poco::NotificationQueue> ExtensionHub::getQueue(const std::string& id)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto& queue = _queues[id];
    if (queue.isNull())
        queue = new Poco::NotificationQueue;
    return queue;
}

void ExtensionHub::queueRequest(const ExtensionRequest& request)
{
    if (!_enabled)
        return;
    getQueue(request.id)->enqueueNotification(new ExtensionNotification(request));
}

bool ExtensionHub::waitRequest(ExtensionRequest& request, long timeoutMs)
{
    if (!_enabled)
        return false;
    Poco::SharedPtr<Poco::NotificationQueue> queue = getQueue(request.id);
    Poco::AutoPtr<Poco::Notification> notification(queue->waitDequeueNotification(timeoutMs));
    auto* extension = dynamic_cast<ExtensionNotification*>(notification.get());
    if (!extension)
        return false;
    request = extension->request;
    return true;
}

void ExtensionHub::postResult(const ExtensionRequest& request)
{
    if (!_enabled)
        return;
    ExtensionCallbackArgs args{request.tag, request.data};
    extensionCallback.notify(this, args);
}
