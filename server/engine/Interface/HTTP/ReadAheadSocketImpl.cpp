#include "Interface/HTTP/ReadAheadSocketImpl.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <Poco/Exception.h>

using Clock = std::chrono::steady_clock;

ReadAheadSocketImpl::ReadAheadSocketImpl(poco_socket_t fd) : Poco::Net::StreamSocketImpl(fd)
{
    noteActive(Clock::now());
}

ReadAheadSocketImpl::~ReadAheadSocketImpl() = default;

void ReadAheadSocketImpl::pushFront(const char* data, std::size_t size)
{
    _ahead.insert(0, data, size);
}

void ReadAheadSocketImpl::relayChunks(std::unique_ptr<ChunkRelay> relay)
{
    _relay = std::move(relay);
}

Clock::time_point ReadAheadSocketImpl::lastActive() const
{
    return Clock::time_point(Clock::duration(_lastActive.load()));
}

void ReadAheadSocketImpl::noteActive(Clock::time_point now)
{
    _lastActive = now.time_since_epoch().count();
}

Clock::time_point ReadAheadSocketImpl::paceDeadline() const
{
    return Clock::time_point(Clock::duration(_paceDeadline.load()));
}

void ReadAheadSocketImpl::notePace()
{
    _paceDeadline = _pace.deadline().time_since_epoch().count();
}

bool ReadAheadSocketImpl::makeYieldable()
{
    if (!_yield)
        _yield = std::make_unique<WakeUpEvent>();
    return _yield->isOpen();
}

void ReadAheadSocketImpl::giveWay()
{
    _gaveWay = true;
    if (_yield && _yield->isOpen())
        _yield->wake();
    else
        ::shutdown(sockfd(), SHUT_RDWR);  // no wake-up to be had: the read fails as cut
}

void ReadAheadSocketImpl::endYieldable()
{
    _yield.reset();
    _gaveWay = false;
}

void ReadAheadSocketImpl::setReceiveTimeout(const Poco::Timespan& timeout)
{
    _readTimeout = timeout;
    _applied = timeout;
    Poco::Net::StreamSocketImpl::setReceiveTimeout(timeout);
}

int ReadAheadSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (!_ahead.empty() && length > 0)
    {
        const std::size_t n = std::min(_ahead.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, _ahead.data(), n);
        _ahead.erase(0, n);
        return static_cast<int>(n);
    }
    if (_relay && length > 0)
    {
        const std::size_t n =
            _relay->next(static_cast<char*>(buffer), static_cast<std::size_t>(length),
                         [this, flags](char* into, int size) { return receiveFromSocket(into, size, flags); });
        if (_relay->done())
        {
            _ahead.swap(_relay->rest());
            _relay.reset();
        }
        return static_cast<int>(n);
    }
    return receiveFromSocket(buffer, length, flags);
}

int ReadAheadSocketImpl::receiveFromSocket(void* buffer, int length, int flags)
{
    Poco::Timespan limit = _readTimeout;
    if (_pace.active())
    {
        // A body's reads wait as long as its pace allows, no more and no less: a stall
        // that the pace covers (a phone changing networks) is no fault here either, as
        // it is none in the gate.
        if (_gaveWay)
            throw BodyGaveWayException("the request's body gave way to another's");
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(_pace.deadline() - Clock::now());
        if (left.count() <= 0)
            throw BodyTooSlowException("the request's body came too slowly");
        if (_yield && _yield->isOpen())
        {
            // The socket and the gate's word to give way, waited for together.
            pollfd waits[2] = {{sockfd(), POLLIN, 0}, {_yield->descriptor(), POLLIN, 0}};
            const int ms = static_cast<int>(std::min<std::int64_t>((left.count() + 999) / 1000, 24 * 3600 * 1000));
            int ready = 0;
            while ((ready = ::poll(waits, 2, ms)) < 0 && errno == EINTR)
            {
            }
            if (_gaveWay)
                throw BodyGaveWayException("the request's body gave way to another's");
            if (ready == 0)
                throw BodyTooSlowException("the request's body stalled");
        }
        // At least a millisecond: a zero time-out would mean none.
        limit = Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left.count(), 1000));
    }
    if (limit != _applied)
    {
        Poco::Net::StreamSocketImpl::setReceiveTimeout(limit);
        _applied = limit;
    }
    int n = 0;
    try
    {
        n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }
    catch (const Poco::TimeoutException&)
    {
        if (_pace.active())
            throw BodyTooSlowException("the request's body stalled");
        throw;
    }
    if (n > 0)
    {
        noteActive(Clock::now());
        if (_pace.active())
        {
            _pace.received(static_cast<std::uint64_t>(n));
            notePace();
        }
    }
    return n;
}

int ReadAheadSocketImpl::available()
{
    return static_cast<int>(_ahead.size()) + Poco::Net::StreamSocketImpl::available();
}
