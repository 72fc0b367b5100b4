#pragma once

#include <string>

namespace Poco {
class Logger;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
}
}

// Where a request to the system API, the web-client API or the extension bridge comes from, as its headers say, checked so that a
// web page the user opens elsewhere cannot drive the server: the Host header must name
// this server (a loopback name or address, the configured `interfaces.http.address`,
// the address the connection arrived on, or this machine's name), and an Origin header
// (or, without one, a Referer) must be this same origin. A request with neither Origin
// nor Referer is not a browser's cross-origin one and passes. No state; any thread.
class RequestOrigin
{
public:
    // The empty text when the request may go on, else why it is refused. With
    // `hostOptional`, an HTTP/1.0 request without a Host header passes unless its
    // Origin (or Referer) names another origin than the address it came in on.
    static std::string refusal(const Poco::Net::HTTPServerRequest& request, const std::string& configuredAddress,
                               bool hostOptional = false);

    // The check against `interfaces.http.address`, the Host optional for HTTP/1.0 (the
    // web-client API and the extension bridge): true when the request may go on;
    // otherwise logs the warning "refused <kind> request: <why>" on `logger` and
    // answers 403 with the reason as a "text/plain" body.
    static bool admit(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      Poco::Logger& logger, const std::string& kind);

    // Whether `host` (a Host header's host part, without port or brackets) names this
    // server. `localAddress` is the address the connection arrived on.
    static bool isServerName(const std::string& host, const std::string& configuredAddress,
                             const std::string& localAddress);

    // Splits "host[:port]" or "[v6]:port"; the port is 80 when absent. False when the
    // text is no such authority.
    static bool splitAuthority(const std::string& authority, std::string& host, int& port);
};
