#include "Util/ThreadCpuClock.h"

#include <pthread.h>

namespace {

ThreadCpuClock::Duration toDuration(const timespec& time)
{
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace

ThreadCpuClock ThreadCpuClock::ofThisThread() noexcept
{
    ThreadCpuClock clock;
    clockid_t id;
    if (::pthread_getcpuclockid(::pthread_self(), &id) == 0) {
        clock._id = id;
        clock._valid = true;
    }
    return clock;
}

ThreadCpuClock::Duration ThreadCpuClock::spentHere() noexcept
{
    timespec time{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time) != 0)
        return Duration::zero();
    return toDuration(time);
}

bool ThreadCpuClock::read(Duration& spent) const noexcept
{
    if (!_valid)
        return false;
    timespec time{};
    if (::clock_gettime(_id, &time) != 0)
        return false;
    spent = toDuration(time);
    return true;
}
