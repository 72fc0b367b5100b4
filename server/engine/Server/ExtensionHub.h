#pragma once

#include <atomic>
#include <map>
#include <string>

#include <Poco/BasicEvent.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/SharedPtr.h>

class Server;

// One request to, or one result from, an outside extension process.
struct ExtensionRequest
{
    std::string id;    // the extension the request is for
    std::string name;  // chosen by the requester
    std::string data;  // payload, or the result text on the way back
    std::string tag;   // ties a result to its request; empty when no result is expected
};

// Argument of ExtensionHub::extensionCallback.
struct ExtensionCallbackArgs
{
    std::string tag;
    std::string data;
};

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
// server's start and stop; while disabled it drops requests and results. Entered by
// the console, the event loop (Lua extension module), the HTTP server's threads and
// the thread that starts and stops the server.
class ExtensionHub
{
public:
    explicit ExtensionHub(Server& server);
    ExtensionHub(const ExtensionHub&) = delete;
    ExtensionHub& operator=(const ExtensionHub&) = delete;

    // Fired synchronously on the posting thread for every result, with the hub as sender.
    Poco::BasicEvent<ExtensionCallbackArgs, Poco::FastMutex> extensionCallback;

    void enable();
    // Wakes every waiting poll (it returns false) and drops every queue with its requests.
    void disable();
    bool isEnabled() const { return _enabled; }

    // The queue of the extension id, made on first use; never null.
    Poco::SharedPtr<Poco::NotificationQueue> getQueue(const std::string& id);
    // Queues the request for its extension id; dropped while disabled.
    void queueRequest(const ExtensionRequest& request);
    // Waits up to `timeoutMs` for the next request of `request.id`; on true all four
    // texts are filled in. False at once while disabled.
    bool waitRequest(ExtensionRequest& request, long timeoutMs = 30000);
    // Fires the result event with {tag, data}; dropped while disabled.
    void postResult(const ExtensionRequest& request);

private:
    Poco::Logger& _logger;
    Poco::Mutex _mutex;  // recursive
    std::map<std::string, Poco::SharedPtr<Poco::NotificationQueue>> _queues;  // guarded by _mutex
    std::atomic<bool> _enabled{false};
};
