#include "Interface/HTTP/HTTPReplies.h"

#include <istream>

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "App/Engine.h"
#include "Interface/HTTP/BodyPace.h"
#include "Interface/PeerLog.h"

namespace http_replies {

POCO_IMPLEMENT_EXCEPTION(BodyTooLargeException, Poco::DataException, "Request body too large")

using Poco::Net::HTTPResponse;

std::string decodedPath(const std::string& target)
{
    return Poco::URI(target).getPath();
}

std::vector<std::string> pathSegments(const std::string& target)
{
    std::vector<std::string> segments;
    Poco::URI(target).getPathSegments(segments);
    return segments;
}

std::string htmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

void sendStatusPage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, int status)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType("text/html");
    response.setKeepAlive(false);
    const std::string body = Poco::format("<h1>%s (%d)</h1>\n<p>%s</p>\n", response.getReason(), status,
                                          htmlEscape(request.getURI()));
    response.send() << body;
}

void sendNotFound(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  Poco::Logger& logger)
{
    PeerLog::shared().write(logger, Poco::Message::PRIO_WARNING, "file not found: " + PeerLog::peerText(request.getURI()));
    sendStatusPage(request, response, HTTPResponse::HTTP_NOT_FOUND);
}

std::string contentTypeOf(const std::string& fileName)
{
    auto endsWith = [&fileName](const std::string& end) {
        return fileName.size() >= end.size() && fileName.compare(fileName.size() - end.size(), end.size(), end) == 0;
    };
    if (endsWith(".css"))
        return "text/css";
    if (endsWith(".png"))
        return "image/png";
    if (endsWith(".js"))
        return "application/javascript";
    if (endsWith(".htm") || endsWith(".html"))
        return "text/html";
    return "text/plain";
}

void sendManagerFile(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::string& fileName, Poco::Logger& logger)
{
    const std::string folder = Engine::instance->config().text(Setting::ManagerPath);
    // Only names of fixed tables reach here: no request text becomes part of the path.
    Poco::Path path(Poco::Path(folder).makeDirectory(), Poco::Path(fileName.substr(1), Poco::Path::PATH_UNIX));
    Poco::File file(path);
    if (folder.empty() || !file.exists() || !file.isFile())
    {
        sendNotFound(request, response, logger);
        return;
    }
    response.sendFile(path.toString(), contentTypeOf(fileName));
}

void rethrowBodyFault(Poco::Net::HTTPServerRequest& request)
{
    if (!request.stream().bad())
        return;
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl && impl->session().networkException())
        impl->session().networkException()->rethrow();
}

std::string readBody(Poco::Net::HTTPServerRequest& request, bool declaredOnly)
{
    const bool declared = request.hasContentLength();
    if (declaredOnly && !request.getChunkedTransferEncoding() && (!declared || request.getContentLength64() <= 0))
        return std::string();
    if (declared && request.getContentLength64() > static_cast<Poco::Int64>(kMaxBodyBytes))
        throw BodyTooLargeException(Poco::format("%Ld bytes", request.getContentLength64()));
    std::string body;
    std::istream& in = request.stream();
    char buffer[8192];
    while (in)
    {
        in.read(buffer, sizeof(buffer));
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (body.size() > kMaxBodyBytes)
            throw BodyTooLargeException("chunked body");
    }
    // A body cut short (too slow, the peer gone) is never handed on as if whole.
    rethrowBodyFault(request);
    if (in.bad() || (declared && static_cast<Poco::Int64>(body.size()) < request.getContentLength64()))
        throw Poco::Net::MessageException("the request's body ended early");
    return body;
}

void answerIfUnsent(Poco::Net::HTTPServerResponse& response, int status)
{
    try
    {
        if (response.sent())
            return;
        response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
    }
    catch (...)
    {
        // The peer is gone; there is nobody left to answer.
    }
}

void failed(Poco::Net::HTTPServerResponse& response, const std::string& text)
{
    try
    {
        // Any peer's request may fail so, its text quoting what it sent: through the
        // peers' throttle, shown clean.
        PeerLog::shared().write(Poco::Logger::get("HTTPInterface"), Poco::Message::PRIO_ERROR,
                                "http request failed: " + cleanPeerText(text, PeerLog::kLineBytes));
    }
    catch (...)
    {
        // No memory left for the line: the answer still goes out.
    }
    answerIfUnsent(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
}

void guarded(Poco::Net::HTTPServerResponse& response, const std::function<void()>& work)
{
    try
    {
        work();
    }
    catch (const BodyTooLargeException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    }
    catch (const Poco::SyntaxException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const BodyTooSlowException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_REQUEST_TIMEOUT);
    }
    catch (const BodyGaveWayException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    }
    catch (const Poco::Net::NotAuthenticatedException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const Poco::DataFormatException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const Poco::Net::MessageException&)
    {
        answerIfUnsent(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const Poco::Exception& e)
    {
        failed(response, e.displayText());
    }
    catch (const std::exception& e)
    {
        failed(response, e.what());
    }
    catch (...)
    {
        failed(response, "an unknown exception");
    }
}

} // namespace http_replies
