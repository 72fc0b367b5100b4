#pragma once

#include <string>

#include <Poco/Net/HTTPRequestHandler.h>

#include "Interface/HTTP/HTTPInterface.h"

namespace Poco { class Logger; }

// Serves the web manager's files from the folder `manager.path`: only the paths of a
// fixed table, each from its fixed file name; "/web" redirects to "/web/"; anything else
// gets the not-found page. Every reply carries "Cache-Control", "Pragma" and "Expires"
// headers that forbid caching. Applies the manager login. One object per request.
class HTTPManagerHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HTTPManagerHandler(HTTPInterface& iface);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // The file name served for a request path, or the empty text for none.
    static std::string fileFor(const std::string& path);

private:
    void handleManagerRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    Poco::Logger& _logger;
    HTTPInterface& _iface;
    HTTPInterface::ActiveRequest _active;
};
