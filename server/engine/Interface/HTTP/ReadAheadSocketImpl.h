#pragma once

#include <cstddef>
#include <string>

#include <Poco/Net/StreamSocketImpl.h>

// A stream socket whose first bytes were read ahead: HTTPGate reads a request's head
// (and a small body) before any worker sees the connection, and the HTTP session then
// reads those bytes here before anything more from the socket. Bytes an HTTP session read but did not
// use go back in front (pushFront) when a kept-alive connection returns to the gate.
//
// One thread at a time: the gate while it reads a head, then the worker serving the
// request; the hand-over between them goes through a locked queue.
class ReadAheadSocketImpl : public Poco::Net::StreamSocketImpl
{
public:
    // Takes ownership of the connected socket `fd`.
    explicit ReadAheadSocketImpl(poco_socket_t fd);

    // The bytes read ahead and not handed out yet; the gate appends to them.
    std::string& ahead() { return _ahead; }
    // Puts `size` bytes before those still read ahead.
    void pushFront(const char* data, std::size_t size);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    // The bytes read ahead first (without a look at the socket), then the socket's.
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int available() override;

protected:
    ~ReadAheadSocketImpl() override;

private:
    std::string _ahead;
};
