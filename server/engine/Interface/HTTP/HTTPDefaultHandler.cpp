#include "Interface/HTTP/HTTPDefaultHandler.h"

#include "Interface/HTTP/HTTPReplies.h"

HTTPDefaultHandler::HTTPDefaultHandler(HTTPInterface& iface, int status) : _active(iface), _status(status) {}

void HTTPDefaultHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    http_replies::guarded(response, [&] { http_replies::sendStatusPage(request, response, _status); });
}
