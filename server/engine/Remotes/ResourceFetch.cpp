#include "Remotes/ResourceFetch.h"

#include <fstream>
#include <istream>
#include <memory>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

namespace {

const int kMaxRedirects = 5;

Poco::Net::Context::Ptr clientContext()
{
    // Made once: loading the system's authorities is the costly part.
    static Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED, 9, true);
    return context;
}

// Reads the body within the bounds; false with `error` set otherwise. Each blocking
// read waits at most for what is left of the budget, so a server that sends one byte
// at a time cannot stretch the fetch.
bool readBody(Poco::Net::HTTPClientSession& session, std::istream& in, std::size_t maxBytes,
              const Poco::Timestamp& start, const Poco::Timespan& timeout, ByteVector& data, std::string& error)
{
    char buffer[8192];
    for (;;)
    {
        const Poco::Timespan left(timeout.totalMicroseconds() - start.elapsed());
        if (left <= 0)
        {
            error = "timed out";
            return false;
        }
        session.socket().setReceiveTimeout(left);
        if (!in.read(buffer, 1))
            break;
        const std::streamsize more = in.readsome(buffer + 1, sizeof(buffer) - 1);
        const std::size_t got = 1 + static_cast<std::size_t>(more > 0 ? more : 0);
        if (data.size() + got > maxBytes)
        {
            error = "resource larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        data.insert(data.end(), buffer, buffer + got);
    }
    if (in.bad())
    {
        error = "read error";
        return false;
    }
    return true;
}

} // namespace

bool fetchResource(const Poco::URI& uri, std::size_t maxBytes, const Poco::Timespan& timeout, ByteVector& data,
                   std::string& error)
{
    data.clear();
    const Poco::Timestamp start;
    Poco::URI current(uri);
    try
    {
        for (int redirect = 0; redirect <= kMaxRedirects; ++redirect)
        {
            const std::string& scheme = current.getScheme();
            std::unique_ptr<Poco::Net::HTTPClientSession> session;
            if (scheme == "http")
                session = std::make_unique<Poco::Net::HTTPClientSession>(current.getHost(), current.getPort());
            else if (scheme == "https")
                session = std::make_unique<Poco::Net::HTTPSClientSession>(current.getHost(), current.getPort(),
                                                                          clientContext());
            else
            {
                error = "unsupported scheme: " + scheme;
                return false;
            }
            // Each socket wait gets what is left of the whole budget; the body loop checks it too.
            const Poco::Timespan left(timeout.totalMicroseconds() - start.elapsed());
            if (left <= 0)
            {
                error = "timed out";
                return false;
            }
            session->setTimeout(left);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, current.getPathAndQuery(),
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            session->sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& body = session->receiveResponse(response);
            const int status = response.getStatus();
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
            {
                current.resolve(response.get("Location"));
                continue;
            }
            if (status != Poco::Net::HTTPResponse::HTTP_OK)
            {
                error = "HTTP status " + std::to_string(status);
                return false;
            }
            if (response.hasContentLength() && response.getContentLength64() > static_cast<Poco::Int64>(maxBytes))
            {
                error = "resource larger than " + std::to_string(maxBytes) + " bytes";
                return false;
            }
            if (!readBody(*session, body, maxBytes, start, timeout, data, error))
            {
                data.clear();
                return false;
            }
            return true;
        }
        error = "too many redirects";
    }
    catch (const Poco::Exception& e)
    {
        error = e.displayText();
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    data.clear();
    return false;
}

bool readFileLimited(const std::string& path, std::size_t maxBytes, ByteVector& data)
{
    data.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::size_t>(size) > maxBytes)
        return false;
    in.seekg(0, std::ios::beg);
    data.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(data.data(), size))
    {
        data.clear();
        return false;
    }
    return true;
}
