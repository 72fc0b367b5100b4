#include "Util/WakeUpEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

WakeUpEvent::WakeUpEvent() noexcept : _fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (_fd < 0) _error = errno;
}

WakeUpEvent::~WakeUpEvent()
{
    if (_fd >= 0) ::close(_fd);
}

void WakeUpEvent::wake() noexcept
{
    if (_fd < 0) return;
    const int saved = errno;
    const std::uint64_t one = 1;
    // The only failure of a non-blocking add of 1 is a counter at its maximum, which
    // is readable already.
    [[maybe_unused]] const ssize_t written = ::write(_fd, &one, sizeof one);
    errno = saved;
}

bool WakeUpEvent::drain() noexcept
{
    if (_fd < 0) return false;
    std::uint64_t count = 0;
    // One read takes the whole count and resets it to zero.
    return ::read(_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}
