#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>
#include <vector>

// Ports that were free a moment ago on every address, for a test or benchmark that must
// name a port in the configuration (0 is no port the server takes). The kernel picks each
// one on the wildcard address, where the server's TCP, UDP and discovery interfaces bind
// (a port free there is free on 127.0.0.1, where the HTTP interface of the tests binds),
// and the pick is kept as it is: a port the kernel hands out for the wildcard is clear of
// every socket on any address, the local ends of other programs' loopback connections
// included. Another process may take one before it is bound again; tests that start the
// real binary retry on new ports (ServerProcess::startReady).

namespace free_port_detail
{

// A socket of `type` bound to the wildcard address and `port` (0: the kernel picks), or
// -1 when the port is taken. Without SO_REUSEADDR, so that no socket on the port is
// overlooked. Throws std::runtime_error when no socket can be made.
inline int bindAny(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A port that a socket of each of `types` can bind on every address. The kernel picks it
// for the first type; a pick another type cannot have stays bound until the search ends,
// so the kernel never offers it again and every try is a new port.
inline int freePortOf(std::initializer_list<int> types)
{
    const int kTries = 200;
    std::vector<int> refused;
    int found = 0;
    for (int attempt = 0; attempt < kTries && found == 0; ++attempt)
    {
        const int fd = bindAny(*types.begin(), 0);
        const int port = fd < 0 ? 0 : portOf(fd);
        if (port == 0)
        {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        bool free = true;
        for (auto type = types.begin() + 1; free && type != types.end(); ++type)
        {
            const int other = bindAny(*type, port);
            free = other >= 0;
            if (free)
                ::close(other);
        }
        if (free)
        {
            found = port;
            ::close(fd);
        }
        else
            refused.push_back(fd);
    }
    for (int fd : refused)
        ::close(fd);
    if (found == 0)
        throw std::runtime_error("no free port found");
    return found;
}

} // namespace free_port_detail

// A TCP (UDP) port free on every address. Throws std::runtime_error when none is found.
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
