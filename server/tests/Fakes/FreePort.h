#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>

// Ports on 127.0.0.1 that were free a moment ago, for a test or benchmark that must
// name a port in the configuration (0 is no port the server takes). Another process
// may take one before it is bound again; tests that start the real binary retry on
// new ports (ServerProcess::startReady).

namespace free_port_detail
{

// Binds a socket of `type` to 127.0.0.1 port 0, reads the port back and closes it.
inline int boundPort(int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(fd);
        throw std::runtime_error("bind to 127.0.0.1:0 failed");
    }
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether a socket of `type` can bind `port` on every address (as the server does).
inline bool portFree(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

// A port that a socket of each of `types` can bind on every address (the server's
// TCP and UDP interfaces bind the wildcard address): a port free on 127.0.0.1 alone
// may still be held on another address (a client bound to 127.0.0.2).
inline int freePortOf(std::initializer_list<int> types)
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const int port = boundPort(*types.begin());
        bool free = true;
        for (int type : types)
            free = free && portFree(type, port);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port found");
}

} // namespace free_port_detail

// A TCP (UDP) port: bound to port 0, read back, released. Throws std::runtime_error
// when none is found.
inline int freeTcpPort()
{
    return free_port_detail::freePortOf({SOCK_STREAM});
}

inline int freeUdpPort()
{
    return free_port_detail::freePortOf({SOCK_DGRAM});
}

// A port free for both TCP and UDP (the server listens on one number for both).
inline int freePort()
{
    return free_port_detail::freePortOf({SOCK_STREAM, SOCK_DGRAM});
}
