#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

// The update service, played on 127.0.0.1 port 0 by a test: records every request and
// answers with the status and body set last. Requests arrive on the HTTP server's threads;
// every member may be called from any thread.
class FakeUpdateService
{
public:
    struct Seen
    {
        std::string method;
        std::string uri;
        std::string version;
        std::streamsize contentLength;
    };

    FakeUpdateService()
        : _server(new Factory(*this), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                  new Poco::Net::HTTPServerParams)
    {
        _server.start();
    }
    ~FakeUpdateService() { _server.stopAll(true); }

    FakeUpdateService(const FakeUpdateService&) = delete;
    FakeUpdateService& operator=(const FakeUpdateService&) = delete;

    // "127.0.0.1:<port>", the form the updates.host setting takes.
    std::string host() const { return "127.0.0.1:" + std::to_string(_server.port()); }

    void reply(int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _status = status;
        _body = body;
    }
    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    // Every request so far as "<method> <uri>".
    std::vector<std::string> uris() const
    {
        std::vector<std::string> result;
        for (const Seen& s : seen())
            result.push_back(s.method + " " + s.uri);
        return result;
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(FakeUpdateService& service) : _service(service) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            int status;
            std::string body;
            {
                std::lock_guard<std::mutex> lock(_service._mutex);
                _service._seen.push_back(
                    {request.getMethod(), request.getURI(), request.getVersion(), request.getContentLength()});
                status = _service._status;
                body = _service._body;
            }
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            response.setContentType("application/json");
            response.sendBuffer(body.data(), body.size());
        }

    private:
        FakeUpdateService& _service;
    };

    // Owned by the HTTP server.
    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(FakeUpdateService& service) : _service(service) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(_service);
        }

    private:
        FakeUpdateService& _service;
    };

    mutable std::mutex _mutex;
    int _status = 200;         // guarded by _mutex
    std::string _body = "{}";  // guarded by _mutex
    std::vector<Seen> _seen;   // guarded by _mutex
    Poco::Net::HTTPServer _server;
};
