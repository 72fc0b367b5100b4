#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

class HTTPInterface;
class Server;
namespace Poco { class Logger; }

// Picks the handler of each request by the first segment of its path (percent-decoded,
// empty segments dropped, compared without regard to case): "extension" the bridge,
// "client" the web-client API, "system" the system API, none the 404 status page,
// anything else the manager's files. A target that is no URI gets the 400 status page.
// One factory per start of the interface; called on the worker threads.
class HTTPFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    HTTPFactory(Server& server, HTTPInterface& iface);
    ~HTTPFactory() override;

    // A new handler that the caller owns.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    Poco::Logger& _logger;
    Server& _server;
    HTTPInterface& _iface;
};
