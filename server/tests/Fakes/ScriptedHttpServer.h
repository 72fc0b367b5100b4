#pragma once

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

// A web server played by a test on a loopback address and a port chosen at run time,
// plain or (given a server TLS context) HTTPS. Every request is recorded with its
// header and body, then answered by the test's handler (200 with an empty body when it
// has none). Handlers run on the server's threads (up to 32 at once); every member may
// be called from any thread.
class ScriptedHttpServer
{
public:
    struct Seen
    {
        std::string method;
        std::string uri;
        Poco::Net::NameValueCollection headers;
        std::string body;
    };
    using Handler = std::function<void(const Seen&, Poco::Net::HTTPServerResponse&)>;

    explicit ScriptedHttpServer(Handler handler = Handler(), const std::string& host = "127.0.0.1",
                                Poco::UInt16 port = 0, Poco::Net::Context::Ptr tls = nullptr)
        : _handler(std::move(handler)),
          _pool(2, 40),
          _server(new Factory(*this), _pool, makeSocket(host, port, tls), params())
    {
        _server.start();
    }
    ~ScriptedHttpServer() { _server.stopAll(true); }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    Poco::UInt16 port() const { return _server.port(); }
    std::string url(const std::string& target = "/", const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port()) + target;
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen.size();
    }

    // A handler that answers every request with `status` and `body`.
    static Handler replying(int status, const std::string& body)
    {
        return [status, body](const Seen&, Poco::Net::HTTPServerResponse& response) {
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
            response.sendBuffer(body.data(), body.size());
        };
    }

private:
    static Poco::Net::ServerSocket makeSocket(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr tls)
    {
        const Poco::Net::SocketAddress address(host, port);
        if (tls) return Poco::Net::SecureServerSocket(address, 64, tls);
        return Poco::Net::ServerSocket(address);
    }

    static Poco::Net::HTTPServerParams* params()
    {
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(40);
        params->setKeepAlive(false);
        return params;
    }

    class RequestHandler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit RequestHandler(ScriptedHttpServer& server) : _server(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            Seen seen;
            seen.method = request.getMethod();
            seen.uri = request.getURI();
            for (const auto& field : request) seen.headers.add(field.first, field.second);
            std::ostringstream body;
            Poco::StreamCopier::copyStream(request.stream(), body);
            seen.body = body.str();
            {
                std::lock_guard<std::mutex> lock(_server._mutex);
                _server._seen.push_back(seen);
            }
            if (_server._handler) _server._handler(seen, response);
            else response.send();
        }

    private:
        ScriptedHttpServer& _server;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(ScriptedHttpServer& server) : _server(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new RequestHandler(_server);
        }

    private:
        ScriptedHttpServer& _server;
    };

    Handler _handler;
    mutable std::mutex _mutex;
    std::vector<Seen> _seen;  // guarded by _mutex
    Poco::ThreadPool _pool;
    Poco::Net::HTTPServer _server;
};
