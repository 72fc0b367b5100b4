#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <Poco/Net/StreamSocket.h>

#include "Interface/HTTP/ReadAheadSocketImpl.h"
#include "Interface/HTTP/RequestFraming.h"

// One connection accepted by the HTTP gate: its socket (whose read-ahead bytes hold what
// the gate has read), the peer address it counts against and, while the gate reads, its
// deadline. Made by the gate's thread; its fields say which thread or lock they belong to.
struct GateConnection
{
    GateConnection(poco_socket_t fd, std::string peer);

    ReadAheadSocketImpl& readAhead() { return *_impl; }

    Poco::Net::StreamSocket socket;
    const std::string peer;
    const std::chrono::steady_clock::time_point accepted;
    // gate thread only, while it reads
    std::chrono::steady_clock::time_point deadline;
    bool fresh = true;  // no byte came yet on this new connection
    RequestFraming framing;  // of the request being read
    std::size_t heldBody = 0;  // of the gate's body room
    // guarded by the gate's mutex
    bool counted = true;  // false once closed and forgotten
    bool large = false;  // at a worker with a body the gate did not read

private:
    ReadAheadSocketImpl* _impl;  // owned by socket
};
using GateConnectionPtr = std::shared_ptr<GateConnection>;
