#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include <Poco/BasicEvent.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/SharedPtr.h>

#include "Libs/ExtensionRequest.h"


// A queued request waiting for its extension process.
class ExtensionNotification : public Poco::Notification
{
public:
    explicit ExtensionNotification(const ExtensionRequest& request) : request(request) {}

    const ExtensionRequest request;

protected:
    ~ExtensionNotification() override = default;
};

// Passes requests to outside extension processes (one queue per extension id, long
// polled over HTTP) and hands their results to every subscriber. Enabled between the
// server's start and stop; while disabled it drops requests and results.
//
// A result is accepted only for a tag that a poll of the same extension id was handed:
// any local process can post results, so a tag it was never given (or one given to
// another extension) is dropped. Tags come from makeTag (random, unguessable).
//
// Entered by the console, the event loop (Lua extension module), the HTTP server's
// threads and the thread that starts and stops the server. The hub's mutex guards the
// queue map and the handed-out tags; it is never held while waiting for a request or
// while the result event runs. Lock order: the hub's mutex, then a queue's own lock.
class ExtensionHub
{
public:
    // Requests kept per extension id while no process polls; the oldest goes first.
    static constexpr std::size_t kMaxQueued = 1024;
    // Tags handed out and not yet answered; the oldest is forgotten first.
    static constexpr std::size_t kMaxPending = 4096;
    // How long a poll waits for a request by default.
    static constexpr long kWaitMs = 30000;

    ExtensionHub();
    ExtensionHub(const ExtensionHub&) = delete;
    ExtensionHub& operator=(const ExtensionHub&) = delete;

    // A fresh tag for a request that expects a result: a random version-4 UUID text.
    static std::string makeTag();

    // Fired synchronously on the posting thread for every accepted result, with the
    // hub as sender. Subscribers add and remove their delegates themselves.
    Poco::BasicEvent<ExtensionCallbackArgs, Poco::FastMutex> extensionCallback;

    void enable();
    // Wakes every waiting poll (it returns false) and drops every queue with its
    // requests and every handed-out tag.
    void disable();
    bool isEnabled() const { return _enabled; }
    // Wakes every waiting poll (it returns false); queues and handed-out tags stay.
    void wakeWaiters();

    // The queue of the extension id, made on first use; never null.
    Poco::SharedPtr<Poco::NotificationQueue> getQueue(const std::string& id);
    // Queues the request for its extension id; dropped while disabled. A full queue
    // drops its oldest request first.
    void queueRequest(const ExtensionRequest& request);
    // Waits up to `timeoutMs` for the next request of `request.id`; on true all four
    // texts are filled in and a non-empty tag is recorded as handed to that id. False
    // at once while disabled, and on time-out or wake-up.
    bool waitRequest(ExtensionRequest& request, long timeoutMs = kWaitMs);
    // Fires the result event with {tag, data} when the tag was handed to `request.id`
    // and not answered yet; true when it was fired. Dropped while disabled. An
    // exception of a delegate reaches the caller. With an `error`, the result was
    // refused: the event carries the error and no data, and ends the wait alike.
    bool postResult(const ExtensionRequest& request, const std::string& error = std::string());

private:
    Poco::Logger& _logger;
    Poco::Mutex _mutex;  // recursive
    // guarded by _mutex
    std::map<std::string, Poco::SharedPtr<Poco::NotificationQueue>> _queues;
    std::map<std::string, std::string> _pending;  // tag -> extension id it was handed to
    std::deque<std::string> _pendingOrder;        // tags of _pending, oldest first
    std::atomic<bool> _enabled{false};
};
