#pragma once

#include <mutex>
#include <string>

#include <Poco/URI.h>

#include "Util/FileDescriptor.h"

struct LibHttpRequest;
struct LibHttpResponse;

// One HTTP or HTTPS exchange of the http module, on the calling thread (the event loop
// for a synchronous request, a pool thread for an asynchronous one).
//
// Signs the request with its account (applyCredentials), sends it, reads the response
// header into `response` and the whole body into its content. A 301..308 answer with a
// "Location" is followed with the same request, up to kMaxHttpRedirects times; when the
// scheme, host or port changes the "Authorization", "Proxy-Authorization" and "Cookie"
// fields and the account are dropped for the rest of the chain, and a request that an
// account signs is never sent from https to http. Every step opens its own connection.
// Throws Poco::Exception "Unknown scheme for HTTP: <scheme>" for anything but http and
// https (a relative "Location" included), the network library's exceptions, and
// Poco::Net::HTTPException for a chain that is too long or a refused downgrade, and
// Poco::IOException "request cancelled" once the request's HttpCancel was cancelled. The
// body is charged to `request.memory` as it is read: MemoryRefused past its limit.
void openHttpSession(LibHttpRequest& request, LibHttpResponse& response);

// Lets another thread end an exchange of openHttpSession at once: when cancelled, the
// socket of the step in flight is shut down (a send or receive blocked on it returns)
// and no further step starts. A step still resolving the name or connecting ends at its
// own time-out. Shared by the request's owner and the thread performing it.
class HttpCancel
{
public:
    HttpCancel() = default;
    HttpCancel(const HttpCancel&) = delete;
    HttpCancel& operator=(const HttpCancel&) = delete;

    // Any thread.
    void cancel();
    bool cancelled() const;

    // The performing thread: `socket` is the connected socket of the step in flight
    // (a duplicate is kept, so a number the step's own close frees is never shut down
    // for somebody else), or -1 once the step is done with it.
    void watch(int socket);

private:
    mutable std::mutex _mutex;
    bool _cancelled = false;     // guarded by _mutex
    FileDescriptor _socket;      // guarded by _mutex
};

constexpr int kMaxHttpRedirects = 10;

// The request target of `uri`: its path and query, "/" when both are empty.
std::string requestTarget(const Poco::URI& uri);
