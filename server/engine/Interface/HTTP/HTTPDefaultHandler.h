#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include "Interface/HTTP/HTTPInterface.h"

// Answers every request with the status page of one code: "<h1>reason (code)</h1>"
// and the escaped target. Logs nothing; applies no login. One object per request.
class HTTPDefaultHandler : public Poco::Net::HTTPRequestHandler
{
public:
    HTTPDefaultHandler(HTTPInterface& iface, int status);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    HTTPInterface::ActiveRequest _active;
    int _status;
};
