#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <Poco/Exception.h>

namespace Poco {
class Logger;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
}
}

// Reply helpers shared by the request handlers of the HTTP interface. Each runs on the
// worker thread of its request and keeps no state.
namespace http_replies {

// Bodies larger than this are refused with 413 before they are read whole.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// A request whose body is over kMaxBodyBytes; answered 413.
POCO_DECLARE_EXCEPTION(, BodyTooLargeException, Poco::DataException)

// The percent-decoded path of a request target, without its query. Throws
// Poco::SyntaxException when the target is no URI.
std::string decodedPath(const std::string& target);
// The segments of that path: split at "/", empty segments dropped.
std::vector<std::string> pathSegments(const std::string& target);

// "&", "<", ">", '"' and "'" written as character references.
std::string htmlEscape(const std::string& text);

// The status page: `status` with its reason phrase, "text/html", the body
// "<h1>reason (code)</h1>\n<p>escaped target</p>\n", no declared length, then the close.
void sendStatusPage(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, int status);

// The not-found page, after the warning "file not found: <target>" on `logger`.
void sendNotFound(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  Poco::Logger& logger);

// The content type chosen from the end of a file name: ".css", ".png", ".js", ".htm",
// ".html", else "text/plain".
std::string contentTypeOf(const std::string& fileName);

// Sends the file `fileName` (beginning with "/") of the folder `manager.path` whole,
// or the not-found page when no such file exists.
void sendManagerFile(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::string& fileName, Poco::Logger& logger);

// When the reading of the request's body failed, throws what cut it short as the
// session kept it (BodyTooSlowException for a body that came too slowly, the socket's
// error else); nothing otherwise. For every reader of a body, so that each answers a
// body too slow alike (408), and one that gave way (BodyGaveWayException, 503).
void rethrowBodyFault(Poco::Net::HTTPServerRequest& request);

// The whole body of the request, at most kMaxBodyBytes (else BodyTooLargeException).
// With `declaredOnly`, a body sent with neither a length nor chunks is not read; a
// chunked one is read either way. A body that ends early throws what cut it: a chunked
// body relayed malformed or cut off throws ChunkedBodyException, one that came too
// slowly BodyTooSlowException, else Poco::Net::MessageException.
std::string readBody(Poco::Net::HTTPServerRequest& request, bool declaredOnly = false);

// Sends `status` with an empty body when nothing was sent yet. Never throws.
void answerIfUnsent(Poco::Net::HTTPServerResponse& response, int status);

// A request failed inside the server: logs "http request failed: " and `text` (the
// exception's) as an error, then answers 500 when nothing was sent yet. Never throws.
void failed(Poco::Net::HTTPServerResponse& response, const std::string& text);

// The catch-all barrier of a request handler: runs `work`; when it throws and nothing
// was sent yet, answers 400 for request faults (bad header values, bad credentials, bad
// targets), 413 for a body over the bound, 408 for one that came too slowly, 503 for
// one that gave way to another's under the shares, and 500
// (through failed, so with a log line) for anything else. Never throws.
void guarded(Poco::Net::HTTPServerResponse& response, const std::function<void()>& work);

} // namespace http_replies
