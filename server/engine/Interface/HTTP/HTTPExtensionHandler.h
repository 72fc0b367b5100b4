#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include "Interface/HTTP/HTTPInterface.h"

// The HTTP end of the extension bridge. /extension/query (header "Extension-ID") waits
// for the next request queued for that id and answers it with the headers
// "Extension-ID", "Extension-Name", "Extension-Tag" and the data as a "text/plain" body,
// or 408 when none came; /extension/result (headers "Extension-ID", "Extension-Tag",
// the result as body) posts a result and answers 200. A missing header gets 400, any
// other path 404. A result whose body is refused (413 past the bound of a body read
// whole, 400 for malformed chunks) is posted as refused, so that its script's wait ends
// with the error.
//
// The bridge applies the Host and Origin check of RequestOrigin (403) and no manager
// login to loopback peers; a peer beyond loopback is served only with valid manager
// credentials (401 or 403 otherwise). One object per request, on a worker thread.
class HTTPExtensionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HTTPExtensionHandler(HTTPInterface& iface);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void query(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void result(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    HTTPInterface& _iface;
    HTTPInterface::ActiveRequest _active;
};
