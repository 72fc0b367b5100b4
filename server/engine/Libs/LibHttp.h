#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <lua.hpp>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include "Libs/Callback.h"
#include "Libs/Lib.h"
#include "Libs/ScriptMemory.h"

class HttpCancel;

// One outgoing request: built on the event loop, then handed to the thread that
// performs it and never touched by the builder again.
struct LibHttpRequest
{
    std::string url;                   // absolute URL; a redirect replaces it
    Poco::Net::HTTPRequest request;    // method, version, header fields
    std::string body;                  // written after the header
    std::string account;               // web-service account that signs it; empty: none
    int timeout = 5;                   // seconds, for each connect, send and receive step
    std::shared_ptr<HttpCancel> cancel;  // lets the owner end the exchange; null: it cannot
    std::shared_ptr<ScriptMemory> memory;  // the script's, charged with the body read; null: none
};

// One received response: the header and the whole body, whose memory is charged to
// the script that asked for it until the response goes.
struct LibHttpResponse
{
    Poco::Net::HTTPResponse response;
    std::string content;
    MemoryCharge charge;
};

// The values of a finished asynchronous request: the response, or the error text.
// Fired once: the pusher of its values moves the body into Lua and frees it (or, when
// the body does not fit under the script's memory limit, turns it into an error).
class LibHttpArgs : public CallbackArgs
{
public:
    mutable Poco::SharedPtr<LibHttpResponse> response;  // null on failure
    mutable std::string error;                          // empty on success
};

// The http module's state of one running instance: a private pool of 2 to 16 worker
// threads on which the asynchronous requests run, at most 16 at a time. The pool is
// made by the first asynchronous request: an instance or a pre-load that makes none
// starts no thread.
//
// Threads: built, used and destroyed on the event-loop thread; abandon comes from
// any thread, never while the object is destroyed. The tasks run on the pool's threads
// and touch only their own records and callback; they never reach this object, so one
// that outlives it is harmless (see the destructor).
class LibHttp : public Lib
{
public:
    static constexpr int kMinThreads = 2;
    static constexpr int kMaxThreads = 16;
    static constexpr int kIdleSeconds = 60;
    // How long the destructor waits for the requests it cancelled before leaving those
    // still resolving a name or connecting to finish on a thread of their own.
    static constexpr int kJoinMilliseconds = 500;

    // `joinTime`: how long the destructor waits for cancelled requests.
    explicit LibHttp(ScriptHost* owner, Poco::Timespan joinTime = Poco::Timespan(0, kJoinMilliseconds * 1000));
    // Cancels every running request (its socket shut down, its callback dropped) and
    // waits up to the join time for them; those still running then keep the pool alive
    // on a detached reaper thread that joins and frees it when they end. Nothing to
    // wait for when no asynchronous request was made.
    ~LibHttp();

    // The synchronous get and post: the response, its body charged to the script that
    // runs until the response goes. Throw what the exchange throws.
    Poco::SharedPtr<LibHttpResponse> request(const std::string& method, const std::string& url,
                                             const std::string& body, int timeout);
    Poco::SharedPtr<LibHttpResponse> get(const std::string& url);
    Poco::SharedPtr<LibHttpResponse> post(const std::string& url, const std::string& body);
    // One synchronous exchange (openHttpSession) that abandon can end: the form every
    // synchronous request of the module takes, its body charged to the script that runs
    // (unless the request names a memory). Throws what the exchange throws, and
    // Poco::IllegalStateException once abandoned.
    void perform(LibHttpRequest& request, LibHttpResponse& response);

    // The asynchronous forms: start a task and return at once. Throw
    // Poco::NoThreadAvailableException when all kMaxThreads threads are busy; the
    // callback is then never fired.
    void requestAsync(Poco::SharedPtr<Callback> callback, const std::string& url, const std::string& method,
                      const std::string& body, int timeout);
    void getAsync(Poco::SharedPtr<Callback> callback, const std::string& url);
    void postAsync(Poco::SharedPtr<Callback> callback, const std::string& url, const std::string& body);
    // Throws Poco::IllegalStateException once abandoned.
    void startTask(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<LibHttpRequest> request);

    // Ends, from another thread while the script may still run, every request in flight:
    // the asynchronous ones as the destructor cancels them (their callbacks dropped) and
    // the synchronous one, whose caller gets the exchange's error; every later request
    // is refused. Waits for none of them. Never throws.
    void abandon();

    // The requests running now (tests).
    int running() const;
    // Whether the pool has been made (tests).
    bool started() const;

    // A request of the get and post forms: HTTP/1.1, keep-alive, "User-Agent: Zelvo
    // Server", Content-Length of the body.
    static Poco::SharedPtr<LibHttpRequest> makeRequest(const std::string& method, const std::string& url,
                                                       const std::string& body, int timeout);

private:
    struct Workers
    {
        Workers();
        Poco::ThreadPool pool;
        Poco::TaskManager tasks;
    };

    Poco::Timespan _joinTime;
    mutable std::mutex _mutex;  // guards the members below against abandon
    std::unique_ptr<Workers> _workers;  // null until the first asynchronous request
    std::shared_ptr<HttpCancel> _exchange;  // of the synchronous request in flight; null: none
    bool _abandoned = false;
};

// The opener of the Lua module "http".
int openHttpLibrary(lua_State* state);
