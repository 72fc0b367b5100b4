#include "Server/ExtensionHub.h"

#include <Poco/AutoPtr.h>

#include "Util/RandomUuid.h"

ExtensionHub::ExtensionHub() : _logger(Poco::Logger::get("Extension"))
{
}

std::string ExtensionHub::makeTag()
{
    return randomUuid().toString();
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
    _pending.clear();
    _pendingOrder.clear();
}

void ExtensionHub::wakeWaiters()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto& entry : _queues)
        entry.second->wakeUpAll();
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
    Poco::SharedPtr<Poco::NotificationQueue> queue = getQueue(request.id);
    // Nobody may ever poll for this id: keep memory bounded by dropping the oldest.
    while (queue->size() >= static_cast<int>(kMaxQueued))
        Poco::AutoPtr<Poco::Notification> dropped(queue->dequeueNotification());
    queue->enqueueNotification(new ExtensionNotification(request));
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
    if (!request.tag.empty())
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (_pending.emplace(request.tag, request.id).second)
            _pendingOrder.push_back(request.tag);
        while (_pendingOrder.size() > kMaxPending)
        {
            _pending.erase(_pendingOrder.front());
            _pendingOrder.pop_front();
        }
    }
    return true;
}

bool ExtensionHub::postResult(const ExtensionRequest& request, const std::string& error)
{
    if (!_enabled || request.tag.empty())
        return false;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        auto it = _pending.find(request.tag);
        if (it == _pending.end() || it->second != request.id)
            return false;
        _pending.erase(it);
        // The order list keeps the tag until it reaches the front; erasing a tag that
        // is gone from the map does nothing there.
    }
    ExtensionCallbackArgs args{request.tag, error.empty() ? request.data : std::string(), error};
    extensionCallback.notify(this, args);
    return true;
}
