#include "Interface/HTTP/HTTPExtensionHandler.h"

#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include "Interface/HTTP/HTTPReplies.h"
#include "Interface/HTTP/RequestOrigin.h"
#include "Server/ExtensionHub.h"
#include "Server/Server.h"

namespace {

const std::string kIdHeader = "Extension-ID";
const std::string kNameHeader = "Extension-Name";
const std::string kTagHeader = "Extension-Tag";
using Poco::Net::HTTPResponse;

} // namespace

HTTPExtensionHandler::HTTPExtensionHandler(HTTPInterface& iface) : _iface(iface), _active(iface) {}

void HTTPExtensionHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response)
{
    http_replies::guarded(response, [&] { handle(request, response); });
}

void HTTPExtensionHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Requests carry data of the scripts and results go straight to them: no page
    // elsewhere may reach the bridge, and beyond this computer only a manager login
    // opens it.
    if (!RequestOrigin::admit(request, response, Poco::Logger::get("HTTPExtensionHandler"), "extension"))
        return;
    if (!request.clientAddress().host().isLoopback() && !_iface.login().hasValidCredentials(request))
    {
        if (ManagerLogin::isProtected())
            ManagerLogin::challenge(response);
        else
            http_replies::answerIfUnsent(response, HTTPResponse::HTTP_FORBIDDEN);
        return;
    }
    const std::vector<std::string> segments = http_replies::pathSegments(request.getURI());
    if (segments.size() >= 2 && Poco::icompare(segments[1], "query") == 0)
        query(request, response);
    else if (segments.size() >= 2 && Poco::icompare(segments[1], "result") == 0)
        result(request, response);
    else
        http_replies::answerIfUnsent(response, HTTPResponse::HTTP_NOT_FOUND);
}

void HTTPExtensionHandler::query(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!request.has(kIdHeader))
    {
        http_replies::answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    ExtensionRequest next;
    next.id = request.get(kIdHeader);
    ExtensionHub& hub = _iface.server().extensionHub();
    bool found = false;
    if (_iface.enterWait(_iface.waitingQueries()))
    {
        // One wait for the whole time keeps this query's place among the waiters of the
        // id, so that requests go to the queries in the order they came; a stopping
        // interface wakes it through the hub.
        if (!_iface.stopping())
            found = hub.waitRequest(next, static_cast<long>(_iface.queryWait().count()));
        _iface.leaveWait(_iface.waitingQueries());
    }
    if (!found)
    {
        http_replies::answerIfUnsent(response, HTTPResponse::HTTP_REQUEST_TIMEOUT);
        return;
    }
    response.set(kIdHeader, next.id);
    response.set(kNameHeader, next.name);
    response.set(kTagHeader, next.tag);
    response.setContentType("text/plain");
    response.setContentLength64(static_cast<Poco::Int64>(next.data.size()));
    response.send().write(next.data.data(), static_cast<std::streamsize>(next.data.size()));
}

void HTTPExtensionHandler::result(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!request.has(kIdHeader) || !request.has(kTagHeader))
    {
        http_replies::answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    ExtensionRequest posted;
    posted.id = request.get(kIdHeader);
    posted.tag = request.get(kTagHeader);
    try
    {
        posted.data = http_replies::readBody(request, true);
    }
    catch (const Poco::Exception& e)
    {
        // The script waiting for this result hears why none comes, then the client.
        _iface.server().extensionHub().postResult(posted, refusedError(e.displayText()));
        throw;
    }
    // A tag that was not handed to this id is dropped by the hub, answered alike.
    _iface.server().extensionHub().postResult(posted);
    http_replies::answerIfUnsent(response, HTTPResponse::HTTP_OK);
}

bool HTTPExtensionHandler::resultOf(const std::string& head, ExtensionRequest& posted)
{
    try
    {
        std::istringstream in(head);
        Poco::Net::HTTPRequest request;
        request.read(in);
        const std::vector<std::string> segments = http_replies::pathSegments(request.getURI());
        if (segments.size() < 2 || Poco::icompare(segments[0], "extension") != 0 ||
            Poco::icompare(segments[1], "result") != 0 || !request.has(kIdHeader) || !request.has(kTagHeader))
            return false;
        posted.id = request.get(kIdHeader);
        posted.tag = request.get(kTagHeader);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;  // no head the workers would have routed here
    }
}

std::string HTTPExtensionHandler::refusedError(const std::string& why)
{
    return "extension result refused: " + why;
}
