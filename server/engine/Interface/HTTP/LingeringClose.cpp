#include "Interface/HTTP/LingeringClose.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

const std::size_t kReadBytes = 16 * 1024;
// Reads of one socket per wake-up, so that a fast sender does not hold the gate.
const int kReadsPerWakeUp = 8;

} // namespace

LingeringClose::Clock::time_point LingeringClose::add(Poco::Net::StreamSocket& socket, std::shared_ptr<void> owner)
{
    const int fd = static_cast<int>(socket.impl()->sockfd());
    const auto deadline = Clock::now() + kLingerTime;
    if (_sockets.size() >= kMaxLingering)
    {
        auto oldest = std::min_element(_sockets.begin(), _sockets.end(), [](const auto& a, const auto& b) {
            return a.second.deadline < b.second.deadline;
        });
        close(oldest);
    }
    ::shutdown(fd, SHUT_WR);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (fd < 0 || _epoll < 0 || ::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
    {
        socket.close();
        return Clock::time_point::max();
    }
    _sockets.emplace(fd, Lingering{std::move(owner), &socket, deadline, kLingerBytes});
    return deadline;
}

bool LingeringClose::readFrom(int fd)
{
    auto it = _sockets.find(fd);
    if (it == _sockets.end())
        return false;
    char buffer[kReadBytes];
    for (int round = 0; round < kReadsPerWakeUp; ++round)
    {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), it->second.left), MSG_DONTWAIT);
        if (n > 0)
        {
            it->second.left -= static_cast<std::size_t>(n);
            if (it->second.left > 0)
                continue;
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The peer closed, the connection failed or the bytes ran out.
        close(it);
        return true;
    }
    return true;
}

LingeringClose::Clock::time_point LingeringClose::expire(Clock::time_point now)
{
    auto next = Clock::time_point::max();
    for (auto it = _sockets.begin(); it != _sockets.end();)
    {
        auto current = it++;
        if (current->second.deadline <= now)
            close(current);
        else
            next = std::min(next, current->second.deadline);
    }
    return next;
}

void LingeringClose::closeAll()
{
    while (!_sockets.empty())
        close(_sockets.begin());
}

void LingeringClose::close(std::map<int, Lingering>::iterator it)
{
    if (_epoll >= 0)
        ::epoll_ctl(_epoll, EPOLL_CTL_DEL, it->first, nullptr);
    it->second.socket->close();
    _sockets.erase(it);
}
