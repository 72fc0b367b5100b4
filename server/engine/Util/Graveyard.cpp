#include "Util/Graveyard.h"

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

void Graveyard::keepThread(Poco::Thread* thread)
{
    if (!thread)
        return;
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    graveyard.threads.push_back(thread);
}

void Graveyard::keep(std::shared_ptr<void> object)
{
    if (!object)
        return;
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    graveyard.objects.push_back(std::move(object));
}

std::size_t Graveyard::threads()
{
    Kept& graveyard = kept();
    std::lock_guard<std::mutex> lock(graveyard.mutex);
    return graveyard.threads.size();
}

pid_t Graveyard::currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void Graveyard::lowerPriority(pid_t threadId)
{
    // On Linux the nice value of PRIO_PROCESS with a thread's id is that thread's own.
    if (threadId > 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), kLeastPriority);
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
