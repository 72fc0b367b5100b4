#include "Interface/HTTP/ReadAheadSocketImpl.h"

#include <algorithm>
#include <cstring>

ReadAheadSocketImpl::ReadAheadSocketImpl(poco_socket_t fd) : Poco::Net::StreamSocketImpl(fd) {}

ReadAheadSocketImpl::~ReadAheadSocketImpl() = default;

void ReadAheadSocketImpl::pushFront(const char* data, std::size_t size)
{
    _ahead.insert(0, data, size);
}

void ReadAheadSocketImpl::relayChunks(std::unique_ptr<ChunkRelay> relay)
{
    _relay = std::move(relay);
}

int ReadAheadSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (_ahead.empty() && _relay && length > 0)
    {
        const std::size_t n = _relay->next(static_cast<char*>(buffer), static_cast<std::size_t>(length),
                                           [this, flags](char* into, int size) {
                                               return Poco::Net::StreamSocketImpl::receiveBytes(into, size, flags);
                                           });
        if (_relay->done())
        {
            _ahead.swap(_relay->rest());
            _relay.reset();
        }
        return static_cast<int>(n);
    }
    if (_ahead.empty() || length <= 0)
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    const std::size_t n = std::min(_ahead.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, _ahead.data(), n);
    _ahead.erase(0, n);
    return static_cast<int>(n);
}

int ReadAheadSocketImpl::available()
{
    return static_cast<int>(_ahead.size()) + Poco::Net::StreamSocketImpl::available();
}
