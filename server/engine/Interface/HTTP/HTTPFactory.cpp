#include "Interface/HTTP/HTTPFactory.h"

#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>

#include "Interface/HTTP/HTTPClientHandler.h"
#include "Interface/HTTP/HTTPDefaultHandler.h"
#include "Interface/HTTP/HTTPExtensionHandler.h"
#include "Interface/HTTP/HTTPInterface.h"
#include "Interface/HTTP/HTTPManagerHandler.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/HTTP/HTTPSystemHandler.h"

HTTPFactory::HTTPFactory(Server& server, HTTPInterface& iface)
    : _logger(Poco::Logger::get("HTTPFactory")), _server(server), _iface(iface)
{
}

HTTPFactory::~HTTPFactory() = default;

Poco::Net::HTTPRequestHandler* HTTPFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    std::vector<std::string> segments;
    try
    {
        segments = http_replies::pathSegments(request.getURI());
    }
    catch (const Poco::SyntaxException&)
    {
        return new HTTPDefaultHandler(_iface, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    if (segments.empty())
        return new HTTPDefaultHandler(_iface, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    const std::string& first = segments.front();
    if (Poco::icompare(first, "extension") == 0)
        return new HTTPExtensionHandler(_iface);
    if (Poco::icompare(first, "client") == 0)
        return new HTTPClientHandler(_iface);
    if (Poco::icompare(first, "system") == 0)
        return new HTTPSystemHandler(_iface);
    return new HTTPManagerHandler(_iface);
}
