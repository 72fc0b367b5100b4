#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace Poco { class Thread; }

// The one way this process gives up on a thread (a thread stuck in a script, a C call,
// a finaliser or a request that may never return: the event loop's, a pre-load's, an
// HTTP worker's), and the one registry of such threads. A thread given up on runs on at
// the least priority; what it still reaches (its thread object and whatever it was
// working on) is kept for the life of the process and never freed, since it may come
// back to them at any time. While any such thread still runs, the process ends with
// _Exit (endProcess) once its orderly stop is done (see main). Any thread.
class Graveyard
{
public:
    // Gives up on the thread with kernel id `threadId`: lowers its priority (see
    // lowerPriority), counts it among the threads given up on until it calls
    // abandonedEnded, and keeps `thread`, its thread object (null for none), which is
    // never destroyed nor joined. The caller makes sure the thread has not ended.
    static void abandon(pid_t threadId, Poco::Thread* thread = nullptr);
    // The last call of a thread given up on, once it has let go of everything.
    static void abandonedEnded();
    // Threads given up on that may still run: the one question main asks.
    static std::size_t abandoned();

    // Keeps `object` alive for good.
    static void keep(std::shared_ptr<void> object);

    // Ends the process at once with `status`, for a process that gave up on a thread:
    // the output streams are flushed (only those: fflush of every stream would wait
    // for the lock of an input stream a stuck thread reads), and no destructor or exit
    // handler runs. In a build with LeakSanitizer its leak check runs first, which the
    // exit would have run; a leak found turns a status of 0 into kLeakStatus.
    [[noreturn]] static void endProcess(int status);
    // LeakSanitizer's own exit status for a process that leaked.
    static constexpr int kLeakStatus = 23;

    // The kernel's id of the calling thread, for abandon.
    static pid_t currentThreadId();
    // Gives the thread with kernel id `threadId` of this process the least scheduling
    // priority: SCHED_IDLE (nice 19 where that is refused), so that a stuck thread no
    // longer competes with the process's live work. The caller makes sure the thread
    // has not ended (its id could be another's by then). Never throws; a failure is
    // ignored.
    static void lowerPriority(pid_t threadId);
};
