#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Net/StreamSocketImpl.h>

#include "Interface/HTTP/ChunkRelay.h"

// A stream socket whose first bytes were read ahead: HTTPGate reads a request's head
// (and a small body) before any worker sees the connection, and the HTTP session then
// reads those bytes here before anything more from the socket. Bytes an HTTP session read but did not
// use go back in front (pushFront) when a kept-alive connection returns to the gate. A
// chunked body too large for the gate comes next through its relay (relayChunks).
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
    // After the bytes read ahead, hands out the body through `relay`, which reads the
    // socket, then what the relay read past the body and the socket's bytes again.
    void relayChunks(std::unique_ptr<ChunkRelay> relay);
    // Whether a relayed body is not handed out whole yet.
    bool relaying() const { return _relay != nullptr; }

    using Poco::Net::StreamSocketImpl::receiveBytes;
    // The bytes read ahead first (without a look at the socket), then those of a relayed
    // body (ChunkedBodyException when it fails), then the socket's.
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int available() override;

protected:
    ~ReadAheadSocketImpl() override;

private:
    std::string _ahead;
    std::unique_ptr<ChunkRelay> _relay;
};
