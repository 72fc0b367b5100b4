#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

// One HTTP request to a server on 127.0.0.1, as a browser or a script would send it,
// with the whole reply read back. Throws what Poco's client session throws.
struct HttpReply
{
    int status = 0;
    std::string reason;
    Poco::Net::NameValueCollection headers;
    std::string body;

    std::string header(const std::string& name) const { return headers.get(name, ""); }
    bool has(const std::string& name) const { return headers.has(name); }
};

// A connection to 127.0.0.1:`port` from the loopback address `source` (127.0.0.2,
// 127.0.0.3 ...: a test acts as another host this way), or from 127.0.0.1 when empty.
inline Poco::Net::StreamSocket connectFrom(const std::string& source, int port)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    if (!source.empty())
        socket.impl()->bind(Poco::Net::SocketAddress(source, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    return socket;
}

// True once the server has closed `socket` (its end of stream, or a reset).
inline bool closedByServer(Poco::Net::StreamSocket& socket)
{
    char byte = 0;
    const ssize_t n = ::recv(socket.impl()->sockfd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

inline HttpReply httpCallFrom(const std::string& source, int port, const std::string& target,
                              const std::map<std::string, std::string>& headers = {},
                              const std::string& body = std::string(), const std::string& method = "POST",
                              int timeoutSeconds = 40)
{
    Poco::Net::StreamSocket socket = connectFrom(source, port);
    socket.setReceiveTimeout(Poco::Timespan(timeoutSeconds, 0));
    socket.setSendTimeout(Poco::Timespan(timeoutSeconds, 0));
    Poco::Net::HTTPClientSession session(socket);
    session.setTimeout(Poco::Timespan(timeoutSeconds, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("127.0.0.1", static_cast<Poco::UInt16>(port));
    for (const auto& entry : headers)
        request.set(entry.first, entry.second);
    const auto encoding = headers.find("Transfer-Encoding");
    if (encoding != headers.end() && encoding->second == "chunked")
        request.setChunkedTransferEncoding(true);  // the body goes as one chunk and the last
    else if (!body.empty() || method == "POST")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    reply.reason = response.getReason();
    for (const auto& entry : response)
        reply.headers.add(entry.first, entry.second);
    std::ostringstream out;
    Poco::StreamCopier::copyStream(in, out);
    reply.body = out.str();
    return reply;
}

inline HttpReply httpCall(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
                          const std::string& body = std::string(), const std::string& method = "POST",
                          int timeoutSeconds = 40)
{
    return httpCallFrom(std::string(), port, target, headers, body, method, timeoutSeconds);
}

inline HttpReply httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers = {})
{
    return httpCall(port, target, headers, std::string(), "GET");
}
