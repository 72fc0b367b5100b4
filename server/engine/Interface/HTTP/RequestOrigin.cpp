#include "Interface/HTTP/RequestOrigin.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "App/Engine.h"
#include "Interface/PeerLog.h"

namespace {

bool sameAddress(const std::string& a, const std::string& b)
{
    Poco::Net::IPAddress first;
    Poco::Net::IPAddress second;
    return Poco::Net::IPAddress::tryParse(a, first) && Poco::Net::IPAddress::tryParse(b, second) && first == second;
}

// Whether `source` (an Origin or Referer value) is the origin "http://" + Host.
bool isSameOrigin(const std::string& source, const std::string& host, int port)
{
    try
    {
        const Poco::URI uri(source);
        return uri.getScheme() == "http" && Poco::icompare(uri.getHost(), host) == 0 && uri.getPort() == port;
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
}

} // namespace

bool RequestOrigin::splitAuthority(const std::string& authority, std::string& host, int& port)
{
    port = 80;
    std::string rest;
    if (!authority.empty() && authority.front() == '[')
    {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    }
    else
    {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : authority.substr(colon);
    }
    if (host.empty())
        return false;
    if (rest.empty())
        return true;
    unsigned value = 0;
    if (rest.front() != ':' || !Poco::NumberParser::tryParseUnsigned(rest.substr(1), value) || value == 0 ||
        value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

bool RequestOrigin::isServerName(const std::string& host, const std::string& configuredAddress,
                                 const std::string& localAddress)
{
    if (Poco::icompare(host, "localhost") == 0)
        return true;
    Poco::Net::IPAddress address;
    if (Poco::Net::IPAddress::tryParse(host, address))
    {
        // The wildcard is no name of this server, though some browsers send it here.
        if (address.isWildcard())
            return false;
        return address.isLoopback() || sameAddress(host, localAddress) || sameAddress(host, configuredAddress);
    }
    return (!configuredAddress.empty() && Poco::icompare(host, configuredAddress) == 0) ||
           Poco::icompare(host, Poco::Environment::nodeName()) == 0;
}

std::string RequestOrigin::refusal(const Poco::Net::HTTPServerRequest& request, const std::string& configuredAddress,
                                   bool hostOptional)
{
    const std::string localAddress = request.serverAddress().host().toString();
    std::string host;
    int port = 0;
    if (request.has("Host"))
    {
        if (!splitAuthority(request.getHost(), host, port) || !isServerName(host, configuredAddress, localAddress))
            return "Host not allowed: " + PeerLog::peerText(request.getHost());
    }
    else if (hostOptional && request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0)
    {
        // No browser sends a request without Host; an origin it names is still checked,
        // against the address and port the connection arrived on.
        host = localAddress;
        port = request.serverAddress().port();
    }
    else
        return "missing Host header";
    if (request.has("Origin"))
    {
        if (!isSameOrigin(request.get("Origin"), host, port))
            return "cross-origin request refused: " + PeerLog::peerText(request.get("Origin"));
    }
    else if (request.has("Referer") && !isSameOrigin(request.get("Referer"), host, port))
        return "cross-origin request refused: " + PeerLog::peerText(request.get("Referer"));
    return std::string();
}

bool RequestOrigin::admit(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                          Poco::Logger& logger, const std::string& kind)
{
    const std::string why = refusal(request, Engine::instance->config().text(Setting::HttpAddress), true);
    if (why.empty())
        return true;
    PeerLog::shared().write(logger, Poco::Message::PRIO_WARNING, "refused " + kind + " request: " + why);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    response.setContentType("text/plain");
    response.setKeepAlive(false);
    response.setContentLength64(static_cast<Poco::Int64>(why.size()));
    response.send() << why;
    return false;
}
