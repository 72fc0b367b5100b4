#pragma once

#include <string>

#include <Poco/Net/HTTPRequestHandler.h>

#include "Interface/HTTP/HTTPInterface.h"

struct ExtensionRequest;

// The HTTP end of the extension bridge. /extension/query (header "Extension-ID") waits
// for the next request queued for that id and answers it with the headers
// "Extension-ID", "Extension-Name", "Extension-Tag" and the data as a "text/plain" body,
// or 408 when none came; /extension/result (headers "Extension-ID", "Extension-Tag",
// the result as body) posts a result and answers 200. A missing header gets 400, any
// other path 404. A result whose body is refused (413 past the bound of a body read
// whole, 400 for malformed chunks) is posted as refused, so that its script's wait ends
// with the error; so is one the gate refuses before any handler runs (HTTPInterface,
// through resultOf).
//
// The bridge applies the Host and Origin check of RequestOrigin (403) and no manager
// login to loopback peers; a peer beyond loopback is served only with valid manager
// credentials (401 or 403 otherwise). One object per request, on a worker thread.
class HTTPExtensionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit HTTPExtensionHandler(HTTPInterface& iface);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Whether the request with this head posts a result, routed as the factory and
    // result() route it (path "/extension/result", both headers); then fills in the id
    // and the tag. Reads the head alone. Any thread; never throws Poco::Exception.
    static bool resultOf(const std::string& head, ExtensionRequest& posted);
    // The error a refused result is posted with, for the reason `why`.
    static std::string refusedError(const std::string& why);

private:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void query(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void result(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    HTTPInterface& _iface;
    HTTPInterface::ActiveRequest _active;
};
