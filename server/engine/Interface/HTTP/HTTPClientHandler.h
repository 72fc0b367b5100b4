#pragma once

#include <string>

#include <Poco/Net/HTTPRequestHandler.h>

#include "Interface/HTTP/HTTPInterface.h"

namespace Poco {
class Logger;
class UUID;
}

// The web-client API: a browser opens a connection (/client/connect), sends packets of
// the client protocol as JSON and gets each reply (/client/request), long-polls for the
// packets the server sends on its own (/client/event) and closes (/client/disconnect);
// the header "ZR-Connection-ID" names the connection. /client redirects to /client/,
// which serves the page "client.html" of the manager's folder. Packets travel as plain
// JSON. Applies the Host and Origin check of RequestOrigin (403), then the manager
// login. One object per request, on a worker thread.
class HTTPClientHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HTTPClientHandler(HTTPInterface& iface);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void handleClientRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void connect(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void disconnect(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void event(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void packetRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // The id of the header when it names a web-client connection of this interface;
    // otherwise answers (400 without the header, 401 for another id) and returns false.
    bool webClientOf(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     Poco::UUID& id);

    Poco::Logger& _logger;
    HTTPInterface& _iface;
    HTTPInterface::ActiveRequest _active;
};
