#include "Libs/LibHttp.h"

#include <thread>

#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include "Libs/HttpSession.h"
#include "Libs/LibHttpTask.h"
#include "Libs/ScriptGuard.h"

LibHttp::Workers::Workers() : pool(kMinThreads, kMaxThreads, kIdleSeconds), tasks(pool)
{
}

LibHttp::LibHttp(ScriptHost* owner, Poco::Timespan joinTime) : Lib(owner), _joinTime(joinTime)
{
}

LibHttp::~LibHttp()
{
    if (!_workers) return;
    _workers->tasks.cancelAll();
    const Poco::Timestamp start;
    while (_workers->tasks.count() > 0 && !start.isElapsed(_joinTime.totalMicroseconds()))
        Poco::Thread::sleep(5);
    if (_workers->tasks.count() == 0) {
        _workers->pool.joinAll();
        return;
    }
    // A request still running holds a pool thread whose task reports its end to the task
    // manager: both stay alive until it ends, owned by a thread of their own.
    std::thread([workers = std::move(_workers)]() { workers->pool.joinAll(); }).detach();
}

Poco::SharedPtr<LibHttpRequest> LibHttp::makeRequest(const std::string& method, const std::string& url,
                                                     const std::string& body, int timeout)
{
    Poco::SharedPtr<LibHttpRequest> request(new LibHttpRequest);
    Poco::Net::HTTPRequest& http = request->request;
    http.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    http.setMethod(method);
    http.setKeepAlive(true);
    http.set("User-Agent", "Zelvo Server");
    http.setContentLength(static_cast<std::streamsize>(body.size()));
    request->body = body;
    request->timeout = timeout;
    request->url = url;
    return request;
}

Poco::SharedPtr<LibHttpResponse> LibHttp::request(const std::string& method, const std::string& url,
                                                  const std::string& body, int timeout)
{
    Poco::SharedPtr<LibHttpRequest> request = makeRequest(method, url, body, timeout);
    Poco::SharedPtr<LibHttpResponse> response(new LibHttpResponse);
    perform(*request, *response);
    return response;
}

void LibHttp::perform(LibHttpRequest& request, LibHttpResponse& response)
{
    // Every synchronous form charges its body as the asynchronous ones do.
    if (!request.memory) request.memory = ScriptGuard::currentMemory();
    std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_abandoned) throw Poco::IllegalStateException("the http requests were abandoned");
        _exchange = cancel;
    }
    request.cancel = cancel;
    try {
        openHttpSession(request, response);
    } catch (...) {
        std::lock_guard<std::mutex> lock(_mutex);
        _exchange = nullptr;
        throw;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _exchange = nullptr;
}

Poco::SharedPtr<LibHttpResponse> LibHttp::get(const std::string& url)
{
    return request("GET", url, std::string(), 5);
}

Poco::SharedPtr<LibHttpResponse> LibHttp::post(const std::string& url, const std::string& body)
{
    return request("POST", url, body, 5);
}

void LibHttp::requestAsync(Poco::SharedPtr<Callback> callback, const std::string& url, const std::string& method,
                           const std::string& body, int timeout)
{
    startTask(callback, makeRequest(method, url, body, timeout));
}

void LibHttp::getAsync(Poco::SharedPtr<Callback> callback, const std::string& url)
{
    requestAsync(callback, url, "GET", std::string(), 5);
}

void LibHttp::postAsync(Poco::SharedPtr<Callback> callback, const std::string& url, const std::string& body)
{
    requestAsync(callback, url, "POST", body, 5);
}

void LibHttp::startTask(Poco::SharedPtr<Callback> callback, Poco::SharedPtr<LibHttpRequest> request)
{
    if (!request->memory) request->memory = ScriptGuard::currentMemory();
    request->cancel = std::make_shared<HttpCancel>();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_abandoned) throw Poco::IllegalStateException("the http requests were abandoned");
    if (!_workers) _workers.reset(new Workers);
    // The task manager owns the task from here, also when the start fails.
    _workers->tasks.start(new LibHttpTask(callback, request));
}

void LibHttp::abandon()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _abandoned = true;
    try {
        if (_exchange) _exchange->cancel();
        if (_workers) _workers->tasks.cancelAll();
    } catch (...) {
        // Cancelling shuts sockets down and sets marks: nothing here fails in a way that
        // could be acted on, and the refusal above holds anyway.
    }
}

bool LibHttp::started() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _workers != nullptr;
}

int LibHttp::running() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _workers ? _workers->tasks.count() : 0;
}
