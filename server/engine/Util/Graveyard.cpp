#include "Util/Graveyard.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <Poco/Thread.h>

namespace {

// The least priority a thread can have.
const int kLeastPriority = 19;

struct Kept
{
    std::mutex mutex;
    // guarded by mutex
    std::vector<Poco::Thread*> threads;
    std::vector<std::shared_ptr<void>> objects;
    std::size_t running = 0;  // threads given up on that have not ended
};

// Made once and never destroyed: a stuck thread may reach what it keeps even while
// the process runs its exit handlers.
Kept& kept()
{
    static Kept* graveyard = new Kept;
    return *graveyard;
}

}  // namespace

// LeakSanitizer's check, which a sanitized build links and any other leaves null.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

void Graveyard::abandon(pid_t threadId, Poco::Thread* thread)
{
    lowerPriority(threadId);
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    ++graveyard.running;
    if (thread)
        graveyard.threads.push_back(thread);
}

void Graveyard::abandonedEnded()
{
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    if (graveyard.running > 0)
        --graveyard.running;
}

void Graveyard::keep(std::shared_ptr<void> object)
{
    if (!object)
        return;
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    graveyard.objects.push_back(std::move(object));
}

std::size_t Graveyard::abandoned()
{
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    return graveyard.running;
}

pid_t Graveyard::currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void Graveyard::lowerPriority(pid_t threadId)
{
    if (threadId <= 0)
        return;
    // On Linux the nice value of PRIO_PROCESS with a thread's id is that thread's own.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), kLeastPriority);
    // SCHED_IDLE yields to every other thread of the process, where nice 19 still took
    // 1.4 % of a core that a busy thread of the same session wanted (0.2 % with it;
    // bench/sched_idle_probe.sh). Neither holds across the kernel's session groups.
    const sched_param parameters{};
    ::sched_setscheduler(threadId, SCHED_IDLE, &parameters);
}

void Graveyard::endProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The stacks of the threads given up on are scanned too: what they still reach is
    // not a leak.
    if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0 && status == 0)
        status = kLeakStatus;
    std::fflush(stderr);
    std::_Exit(status);
}
