/* Preloaded into a server under test: its wall clock (CLOCK_REALTIME, gettimeofday,
 * time) runs the number of seconds ahead that the file named by ZR_WALL_STEP_FILE holds,
 * read again at most every 50 ms, so that a test steps the clock of that process alone
 * and the machine's clock stays as it is. The steady clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*ClockGetTime)(clockid_t, struct timespec*);

static ClockGetTime realClock(void)
{
    static _Atomic(ClockGetTime) real = NULL;
    ClockGetTime found = atomic_load(&real);
    if (found == NULL) {
        found = (ClockGetTime)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&real, found);
    }
    return found;
}

static atomic_llong stepSeconds = 0;
static atomic_llong readAt = -1;

static long long currentStep(void)
{
    struct timespec steady;
    if (realClock()(CLOCK_MONOTONIC, &steady) != 0)
        return atomic_load(&stepSeconds);
    const long long now = (long long)steady.tv_sec * 1000000000LL + steady.tv_nsec;
    const long long last = atomic_load(&readAt);
    if (last >= 0 && now - last < 50000000LL)
        return atomic_load(&stepSeconds);
    atomic_store(&readAt, now);
    const char* path = getenv("ZR_WALL_STEP_FILE");
    if (path == NULL)
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return atomic_load(&stepSeconds);
    char text[32];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        atomic_store(&stepSeconds, strtoll(text, NULL, 10));
    }
    return atomic_load(&stepSeconds);
}

int clock_gettime(clockid_t id, struct timespec* time)
{
    const int result = realClock()(id, time);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        time->tv_sec += currentStep();
    return result;
}

int gettimeofday(struct timeval* restrict value, void* restrict zone)
{
    (void)zone;
    struct timespec now;
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0 && value != NULL) {
        value->tv_sec = now.tv_sec;
        value->tv_usec = now.tv_nsec / 1000;
    }
    return result;
}

time_t time(time_t* out)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != NULL)
        *out = now.tv_sec;
    return now.tv_sec;
}
