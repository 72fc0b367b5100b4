#include "Interface/HTTP/HTTPGate.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>

#include "Interface/HTTP/ChunkRelay.h"
#include "Interface/HTTP/HTTPAdmission.h"
#include "Interface/PeerLog.h"
#include "Util/FileDescriptor.h"


namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::HTTPResponse;

const std::size_t kReadChunk = 16 * 1024;
// Reads of one connection per wake-up, so that a fast sender does not hold the others.
const int kReadsPerWakeUp = 8;
const int kMaxEvents = 64;
const int kMaxAcceptsPerRound = 256;
// Without file descriptors left, accepting pauses this long instead of spinning.
const auto kAcceptPause = std::chrono::milliseconds(100);

// A bare status answer of the gate, sent without waiting: a peer that does not read
// it loses it.
void sendStatus(int fd, int status)
{
    const std::string text =
        Poco::format("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status,
                     HTTPResponse::getReasonForStatus(static_cast<HTTPResponse::HTTPStatus>(status)));
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

HTTPGate::HTTPGate(const Poco::Net::ServerSocket& listening, ReadyHandler ready)
    : _logger(Poco::Logger::get("HTTPInterface")), _listening(listening), _ready(std::move(ready)),
      _descriptors(descriptorLimit()), _thread("HTTPGate"), _quota(ConnectionQuota::capFor(_descriptors))
{
}

HTTPGate::~HTTPGate()
{
    stop();
}

void HTTPGate::start()
{
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (_epoll < 0 || !_wakeUp.isOpen())
        throw Poco::SystemException("cannot set up the HTTP gate's epoll");
    _listening.setBlocking(false);
    for (int fd : {static_cast<int>(_listening.impl()->sockfd()), _wakeUp.descriptor()})
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            throw Poco::SystemException("cannot watch the HTTP gate's sockets");
    }
    _lingering.attach(_epoll);
    _nextExpiry = Clock::time_point::max();
    _thread.start(*this);
    _joinPending = true;
    _logger.information(Poco::format("http connections: at most %z (descriptor limit %z)", _quota.cap(),
                                     _descriptors));
}

void HTTPGate::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped)
            return;
        _stopped = true;
        _stopping = true;
        _wakeUp.wake();
    }
    // Not isRunning(): it turns false as soon as run() returns, and only the join
    // makes what the thread did visible here.
    if (_joinPending) {
        _thread.join();
        _joinPending = false;
    }
    // The thread is gone: what it read is closed here.
    for (const auto& entry : std::map<int, ConnectionPtr>(_reading))
        closeReading(entry.second, 0);
    std::deque<ConnectionPtr> resumed;
    std::deque<ConnectionPtr> released;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        resumed.swap(_resumed);
        released.swap(_released);
    }
    for (const ConnectionPtr& connection : resumed)
        forget(connection);
    for (const ConnectionPtr& connection : released)
        connection->socket.close();
    _lingering.closeAll();
    _listening.close();
    std::lock_guard<std::mutex> lock(_mutex);
    if (_epoll >= 0)
        ::close(_epoll);
    _epoll = -1;
}

void HTTPGate::abortServing()
{
    // Under the mutex: forget closes a connection's socket under it, and no one else
    // closes one, so each descriptor here is still its connection's and no reused number.
    std::lock_guard<std::mutex> lock(_mutex);
    for (const ConnectionPtr& connection : _serving)
        ::shutdown(static_cast<int>(connection->socket.impl()->sockfd()), SHUT_RDWR);
}

std::size_t HTTPGate::openCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _quota.open();
}

void HTTPGate::resume(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _serving.erase(connection);
        dropLarge(connection);
        if (!_stopped)
        {
            _resumed.push_back(connection);
            _wakeUp.wake();
            return;
        }
    }
    forget(connection);
}

void HTTPGate::release(const ConnectionPtr& connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!uncount(connection))
        return;
    if (_stopped)
    {
        connection->socket.close();
        return;
    }
    _released.push_back(connection);
    _wakeUp.wake();
}

ConnectionQuota::Admission HTTPGate::admit(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _quota.admit(peer);
}

bool HTTPGate::evictFor(const std::string& peer)
{
    FairShare::Yield yield;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        yield = _quota.evictionFor(peer);
    }
    // Connections at the workers are serving a request: only those read here may give way.
    const ConnectionPtr connection = HTTPAdmission::connectionGivingWay(yield, _reading);
    if (!connection)
        return false;
    const bool begun = RequestFraming::begun(connection->readAhead().ahead()) ||
                       HTTPAdmission::bytesWaiting(static_cast<int>(connection->socket.impl()->sockfd()));
    closeReading(connection, begun ? HTTPResponse::HTTP_SERVICE_UNAVAILABLE : 0);
    logEviction("the longest-idle http connection", connection->peer, peer);
    return true;
}

void HTTPGate::logEviction(const char* what, const std::string& holder, const std::string& peer)
{
    PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                            Poco::format("%s of %s gave way to one from %s: all taken", std::string(what), holder, peer));
}

std::string HTTPGate::takeLargeFrom(const std::string& peer)
{
    const ConnectionPtr connection = HTTPAdmission::largeGivingWay(_quota.largeEvictionFor(peer), _serving);
    if (!connection)
        return std::string();
    // Its worker's read fails at once and its handler answers 503; its place is the
    // newcomer's from now on.
    connection->readAhead().giveWay();
    dropLarge(connection);
    return _quota.takeLarge(peer) ? connection->peer : std::string();
}

void HTTPGate::forget(const ConnectionPtr& connection)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (uncount(connection))
        connection->socket.close();
}

bool HTTPGate::uncount(const ConnectionPtr& connection)
{
    if (!connection->counted)
        return false;
    connection->counted = false;
    _serving.erase(connection);
    dropLarge(connection);
    _quota.release(connection->peer);
    return true;
}

void HTTPGate::closeLingering(const ConnectionPtr& connection)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!uncount(connection))
            return;
    }
    // Not counted any more, so a newcomer may take its place at once.
    _nextExpiry = std::min(_nextExpiry, _lingering.add(connection->socket, connection));
}

void HTTPGate::dropLarge(const ConnectionPtr& connection)
{
    if (!connection->large)
        return;
    connection->large = false;
    _quota.releaseLarge(connection->peer);
}

void HTTPGate::run()
{
    epoll_event events[kMaxEvents];
    const int listeningFd = static_cast<int>(_listening.impl()->sockfd());
    while (!_stopping)
    {
        const auto now = Clock::now();
        auto next = _nextExpiry;
        if (!_acceptWatched)
            next = std::min(next, _acceptPausedUntil);
        long waitMs = 1000;
        if (next != Clock::time_point::max())
            waitMs = std::max<long>(0, std::min<long>(waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   next - now).count() + 1));
        const int count = ::epoll_wait(_epoll, events, kMaxEvents, static_cast<int>(waitMs));
        if (count < 0 && errno != EINTR)
        {
            _logger.error(Poco::format("http gate: epoll_wait failed (%d)", errno));
            break;
        }
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == listeningFd)
                acceptAll();
            else if (fd == _wakeUp.descriptor())
            {
                _wakeUp.drain();
                takeResumed();
            }
            else
            {
                auto it = _reading.find(fd);
                if (it != _reading.end())
                {
                    const ConnectionPtr connection = it->second;  // outlives its entry
                    readFrom(connection);
                }
                else
                    _lingering.readFrom(fd);
            }
        }
        if (!_acceptWatched && Clock::now() >= _acceptPausedUntil)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listeningFd;
            if (::epoll_ctl(_epoll, EPOLL_CTL_MOD, listeningFd, &event) == 0)
                _acceptWatched = true;
        }
        expire();
    }
}

void HTTPGate::acceptAll()
{
    const int listeningFd = static_cast<int>(_listening.impl()->sockfd());
    for (int i = 0; i < kMaxAcceptsPerRound; ++i)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int fd = ::accept4(listeningFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                epoll_event event{};
                event.data.fd = listeningFd;
                ::epoll_ctl(_epoll, EPOLL_CTL_MOD, listeningFd, &event);
                _acceptWatched = false;
                _acceptPausedUntil = Clock::now() + kAcceptPause;
            }
            return;
        }
        std::string peer;
        try
        {
            peer = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length).host().toString();
        }
        catch (const Poco::Exception&)
        {
            ::close(fd);
            continue;
        }
        ConnectionQuota::Admission admission = admit(peer);
        if (admission == ConnectionQuota::Admission::Full && evictFor(peer))
            admission = admit(peer);
        if (admission != ConnectionQuota::Admission::Admitted)
        {
            refuse(fd, peer);
            PeerLog::shared().write(_logger, Poco::Message::PRIO_WARNING,
                                    "refused http connection from " + peer + ": too many open connections");
            continue;
        }
        ConnectionPtr connection;
        try
        {
            connection = std::make_shared<Connection>(fd, peer);
        }
        catch (const Poco::Exception&)
        {
            ::close(fd);
            std::lock_guard<std::mutex> lock(_mutex);
            _quota.release(peer);
            continue;
        }
        connection->deadline = Clock::now() + _headDeadline;
        watch(connection);
    }
}

void HTTPGate::refuse(int fd, const std::string& peer)
{
    // Answered and lingering, not closed at once: a client whose request is already on
    // its way would see a reset, or a bare close, in place of the 503. Not counted.
    ConnectionPtr refused;
    try
    {
        refused = std::make_shared<Connection>(fd, peer);
    }
    catch (const std::exception&)
    {
        ::close(fd);
        return;
    }
    refused->counted = false;
    sendStatus(fd, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    _nextExpiry = std::min(_nextExpiry, _lingering.add(refused->socket, refused));
}

bool HTTPGate::watch(const ConnectionPtr& connection)
{
    const int fd = static_cast<int>(connection->socket.impl()->sockfd());
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        forget(connection);
        return false;
    }
    _reading[fd] = connection;
    _readingCount = _reading.size();
    _nextExpiry = std::min(_nextExpiry, connection->deadline);
    return true;
}

void HTTPGate::readFrom(const ConnectionPtr& connection)
{
    const int fd = static_cast<int>(connection->socket.impl()->sockfd());
    std::string& ahead = connection->readAhead().ahead();
    char buffer[kReadChunk];
    // Each read is looked at before the next, so what is kept stays within the head's
    // or the body's bound and a read past them.
    for (int round = 0; round < kReadsPerWakeUp; ++round)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
        {
            connection->readAhead().noteActive(Clock::now());
            BodyPace& pace = connection->readAhead().pace();
            if (pace.active())
            {
                pace.received(static_cast<std::uint64_t>(n));
                connection->deadline = pace.deadline();
            }
            if (connection->fresh)
            {
                connection->fresh = false;
                connection->deadline = Clock::now() + _headDeadline;
                _nextExpiry = std::min(_nextExpiry, connection->deadline);
            }
            ahead.append(buffer, static_cast<std::size_t>(n));
            if (advance(connection))
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            closeReading(connection, 0);
        return;
    }
}

bool HTTPGate::advance(const ConnectionPtr& connection)
{
    std::string& bytes = connection->readAhead().ahead();
    RequestFraming& framing = connection->framing;
    RequestFraming::Step step = framing.advance(bytes);
    if (step == RequestFraming::Step::HeadComplete)
    {
        // The body's pace runs from here, wherever it is read, counting what of it came
        // with the head.
        BodyPace& pace = connection->readAhead().pace();
        pace = _bodyPace;
        pace.begin(Clock::now(), bytes.size() - std::min(bytes.size(), framing.headEnd()));
        if (!holdBody(connection))
            return handOver(connection, true);
        framing.readBody(kMaxGateBody);
        connection->deadline = pace.deadline();
        _nextExpiry = std::min(_nextExpiry, connection->deadline);
        step = framing.advance(bytes);
        if (step == RequestFraming::Step::More && framing.expectsContinue())
        {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(static_cast<int>(connection->socket.impl()->sockfd()), kContinue, sizeof(kContinue) - 1,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    switch (step)
    {
    case RequestFraming::Step::More:
        return false;
    case RequestFraming::Step::Refused:
        closeReading(connection, framing.refusal());
        return true;
    case RequestFraming::Step::Large:
        return handOver(connection, true);
    default:
        return handOver(connection, false);
    }
}

bool HTTPGate::holdBody(const ConnectionPtr& connection)
{
    const RequestFraming& framing = connection->framing;
    const std::uint64_t size = framing.body() == RequestFraming::Body::Chunked ? kMaxGateBody : framing.length();
    if (size > kMaxGateBody)
        return false;
    const std::size_t amount = static_cast<std::size_t>(size);
    for (;;)
    {
        FairShare::Yield yield;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_quota.takeBody(connection->peer, amount))
                break;
            yield = _quota.bodyEvictionFor(connection->peer, amount);
        }
        const ConnectionPtr holder = HTTPAdmission::bodyGivingWay(yield, _reading);
        if (!holder)
            return false;
        closeReading(holder, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        logEviction("the http body furthest behind its pace", holder->peer, connection->peer);
    }
    connection->heldBody = amount;
    return true;
}

void HTTPGate::releaseBody(const ConnectionPtr& connection)
{
    if (connection->heldBody == 0)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    _quota.releaseBody(connection->peer, connection->heldBody);
    connection->heldBody = 0;
}

bool HTTPGate::handOver(const ConnectionPtr& connection, bool large)
{
    if (large)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        std::string holder;
        if (!_quota.takeLarge(connection->peer))
        {
            holder = takeLargeFrom(connection->peer);
            if (holder.empty())
            {
                lock.unlock();
                closeReading(connection, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
                return true;
            }
        }
        connection->large = true;
        lock.unlock();
        if (!holder.empty())
            logEviction("the large http request furthest behind its pace", holder, connection->peer);
        // So that it can give way in turn while its worker waits for its body.
        connection->readAhead().makeYieldable();
        connection->readAhead().notePace();
    }
    RequestFraming& framing = connection->framing;
    // A large body's pace goes on at the worker, the relay's reads included.
    if (large && framing.body() == RequestFraming::Body::Chunked)
    {
        std::string rest = framing.handOverChunks(connection->readAhead().ahead());
        connection->readAhead().relayChunks(std::make_unique<ChunkRelay>(framing, std::move(rest)));
    }
    else
        framing.rewrite(connection->readAhead().ahead());
    if (!large)
        connection->readAhead().pace().end();  // the body is whole
    releaseBody(connection);
    const int fd = static_cast<int>(connection->socket.impl()->sockfd());
    if (_reading.erase(fd) != 0)
        ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    _readingCount = _reading.size();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _serving.insert(connection);
    }
    if (!_ready(connection))
    {
        sendStatus(fd, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        tellRefusal(connection, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, true);
        closeLingering(connection);
    }
    return true;
}

void HTTPGate::takeResumed()
{
    std::deque<ConnectionPtr> resumed;
    std::deque<ConnectionPtr> released;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        resumed.swap(_resumed);
        released.swap(_released);
    }
    for (const ConnectionPtr& connection : released)
        _nextExpiry = std::min(_nextExpiry, _lingering.add(connection->socket, connection));
    const auto now = Clock::now();
    for (const ConnectionPtr& connection : resumed)
    {
        connection->readAhead().pace().end();
        connection->readAhead().endYieldable();
        connection->readAhead().noteActive(now);
        connection->fresh = false;
        connection->framing.reset();
        connection->deadline = Clock::now() + _headDeadline;
        // Its next request may be here already.
        if (watch(connection))
            advance(connection);
    }
}

void HTTPGate::closeReading(const ConnectionPtr& connection, int status)
{
    const int fd = static_cast<int>(connection->socket.impl()->sockfd());
    if (status != 0)
    {
        sendStatus(fd, status);
        tellRefusal(connection, status, false);
    }
    if (_reading.erase(fd) != 0 && _epoll >= 0)
        ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    _readingCount = _reading.size();
    releaseBody(connection);
    if (status != 0)
        closeLingering(connection);
    else
        forget(connection);
}

void HTTPGate::tellRefusal(const ConnectionPtr& connection, int status, bool rewritten)
{
    if (!_refused || !connection->framing.headRead())
        return;
    const std::string& bytes = connection->readAhead().ahead();
    // The one form ends its head with the first empty line; as read, the framing knows
    // where the head ended.
    std::size_t end = connection->framing.headEnd();
    if (rewritten)
    {
        end = bytes.find("\r\n\r\n");
        end = end == std::string::npos ? 0 : end + 4;
    }
    if (end == 0 || end > bytes.size())
        return;
    _refused(bytes.substr(0, end), status);
}

void HTTPGate::expire()
{
    const auto now = Clock::now();
    if (now < _nextExpiry)
        return;
    std::vector<ConnectionPtr> expired;
    auto next = Clock::time_point::max();
    for (const auto& entry : _reading)
    {
        if (entry.second->deadline <= now)
            expired.push_back(entry.second);
        else
            next = std::min(next, entry.second->deadline);
    }
    _nextExpiry = std::min(next, _lingering.expire(now));
    for (const ConnectionPtr& connection : expired)
    {
        // A request that began gets its answer; an idle connection just ends.
        const bool begun = RequestFraming::begun(connection->readAhead().ahead());
        closeReading(connection, begun ? HTTPResponse::HTTP_REQUEST_TIMEOUT : 0);
    }
}
