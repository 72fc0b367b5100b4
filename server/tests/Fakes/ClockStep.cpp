#include "Fakes/ClockStep.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::int64_t> wallStep{0};
std::atomic<std::int64_t> steadyStep{0};

using ClockGetTime = int (*)(clockid_t, timespec*);

ClockGetTime realClockGetTime()
{
    static const ClockGetTime real = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

}  // namespace

void clock_step::step(clockid_t clock, std::chrono::nanoseconds by)
{
    (clock == CLOCK_REALTIME ? wallStep : steadyStep) += by.count();
}

void clock_step::reset()
{
    wallStep = 0;
    steadyStep = 0;
}

// Stands before the C library's for every caller in the process.
extern "C" int clock_gettime(clockid_t clock, timespec* time)
{
    const int result = realClockGetTime()(clock, time);
    if (result != 0)
        return result;
    const std::int64_t step = clock == CLOCK_REALTIME ? wallStep.load()
                              : clock == CLOCK_MONOTONIC ? steadyStep.load() : 0;
    if (step == 0)
        return result;
    std::int64_t nanoseconds = static_cast<std::int64_t>(time->tv_sec) * 1000000000 + time->tv_nsec + step;
    time->tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    time->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    if (time->tv_nsec < 0) {
        time->tv_nsec += 1000000000;
        --time->tv_sec;
    }
    return result;
}
