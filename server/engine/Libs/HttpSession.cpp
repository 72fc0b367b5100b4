#include "Libs/HttpSession.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include "App/Engine.h"
#include "Libs/ConnectAccount.h"
#include "Libs/LibHttp.h"
#include "Util/FileDescriptor.h"
#include "Util/StringUtils.h"

namespace {

std::string caFile()
{
    if (Engine::instance == nullptr || !Engine::instance->config().has(Setting::HttpCaFile)) return std::string();
    return Engine::instance->config().text(Setting::HttpCaFile);
}

// A new TLS context per request: the system's authorities (and the configured extra
// file), a chain of at most 9, and the host name checked for every peer. Strict mode,
// because the relaxed one skips the name check for loopback hosts.
Poco::Net::Context::Ptr clientContext()
{
    Poco::Net::Context::Params params;
    params.caLocation = caFile();
    params.loadDefaultCAs = true;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

// A session whose connected socket the request's HttpCancel may shut down.
template <class Session>
class CancellableSession : public Session
{
public:
    template <class... Args>
    explicit CancellableSession(HttpCancel* cancel, Args&&... args)
        : Session(std::forward<Args>(args)...), _cancel(cancel)
    {
    }
    ~CancellableSession() override
    {
        if (_cancel)
            _cancel->watch(-1);
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        Session::connect(address);
        setCloseOnExec(this->socket().impl()->sockfd());
        if (_cancel)
            _cancel->watch(this->socket().impl()->sockfd());
    }

private:
    HttpCancel* _cancel;
};

std::unique_ptr<Poco::Net::HTTPClientSession> openSession(const Poco::URI& uri, HttpCancel* cancel)
{
    if (uri.getScheme() == "http")
        return std::make_unique<CancellableSession<Poco::Net::HTTPClientSession>>(cancel, uri.getHost(),
                                                                                   uri.getPort());
    if (uri.getScheme() == "https")
        return std::make_unique<CancellableSession<Poco::Net::HTTPSClientSession>>(cancel, uri.getHost(),
                                                                                    uri.getPort(), clientContext());
    throw Poco::Exception("Unknown scheme for HTTP: " + uri.getScheme());
}

// The whole body, its memory charged to the script that asked for it as it grows: a
// body past the script's memory limit ends the request with MemoryRefused. A length
// the header gives is taken at once when it fits, so the body holds no more than itself.
void readBody(std::istream& in, const LibHttpRequest& request, LibHttpResponse& response)
{
    response.charge = MemoryCharge(request.memory);
    const std::streamsize length = response.response.getContentLength();
    if (request.memory && length > 0 && static_cast<std::uint64_t>(length) <= response.charge.room())
        reserveCharged(response.content, response.charge, static_cast<std::size_t>(length));
    char piece[8192];
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        appendCharged(response.content, response.charge, piece, static_cast<std::size_t>(in.gcount()));
}

bool sameOrigin(const Poco::URI& a, const Poco::URI& b)
{
    return a.getScheme() == b.getScheme() && iequals(a.getHost(), b.getHost()) && a.getPort() == b.getPort();
}

} // namespace

std::string requestTarget(const Poco::URI& uri)
{
    const std::string target = uri.getPathAndQuery();
    return target.empty() ? "/" : target;
}

void HttpCancel::cancel()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
    if (_socket.isOpen())
        ::shutdown(_socket.get(), SHUT_RDWR);
}

bool HttpCancel::cancelled() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _cancelled;
}

void HttpCancel::watch(int socket)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _socket.reset(socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1);
    if (_cancelled && _socket.isOpen())
        ::shutdown(_socket.get(), SHUT_RDWR);
}

void openHttpSession(LibHttpRequest& request, LibHttpResponse& response)
{
    Poco::Net::HTTPRequest& http = request.request;
    HttpCancel* cancel = request.cancel.get();
    for (int redirects = 0;; ++redirects) {
        if (cancel && cancel->cancelled())
            throw Poco::IOException("request cancelled");
        const Poco::URI uri(request.url);
        applyCredentials(uri, request);
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(uri, cancel);
        const Poco::Timespan timeout(request.timeout, 0);
        session->setTimeout(timeout, timeout, timeout);
        // A session without keep-alive rewrites the request's Connection field to
        // "Close"; this one sends the field as the request holds it ("Keep-Alive"
        // unless the script replaced it) and is still dropped after the exchange.
        session->setKeepAlive(true);

        http.setURI(requestTarget(uri));
        // A script may name its own Host for the first address; a redirect target gets its own.
        if (redirects > 0 || !http.has(Poco::Net::HTTPRequest::HOST)) http.setHost(uri.getHost(), uri.getPort());
        session->sendRequest(http) << request.body;

        response.response.clear();
        response.content.clear();
        std::istream& in = session->receiveResponse(response.response);
        const int status = response.response.getStatus();
        if (status < 301 || status > 308 || !response.response.has("Location")) {
            readBody(in, request, response);
            // A body cut short by the cancel reads as complete.
            if (cancel && cancel->cancelled())
                throw Poco::IOException("request cancelled");
            return;
        }

        if (redirects >= kMaxHttpRedirects)
            throw Poco::Net::HTTPException("Too many redirects", request.url);
        const std::string location = response.response.get("Location");
        const Poco::URI next(location);
        if (!request.account.empty() && uri.getScheme() == "https" && next.getScheme() == "http")
            throw Poco::Net::HTTPException("Refused redirect of a signed request from https to http", location);
        if (!sameOrigin(uri, next)) {
            // Credentials meant for one server never follow a redirect to another.
            http.erase(Poco::Net::HTTPRequest::AUTHORIZATION);
            http.erase(Poco::Net::HTTPRequest::PROXY_AUTHORIZATION);
            http.erase("Cookie");
            request.account.clear();
        }
        request.url = location;
    }
}
