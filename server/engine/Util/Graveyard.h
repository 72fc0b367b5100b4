#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace Poco { class Thread; }

// What a thread that was given up on still reaches (a thread stuck in a script, a C
// call or a finaliser that may never return): its thread object and whatever it was
// working on, kept for the life of the process and never freed, since such a thread may
// come back to them at any time, even while the process exits. A process that gave up
// on a thread ends with _Exit (endProcess) once its orderly stop is done (see main). Any thread.
class Graveyard
{
public:
    // Takes the thread object; it is never destroyed, and the thread never joined.
    static void keepThread(Poco::Thread* thread);
    // Keeps `object` alive for good.
    static void keep(std::shared_ptr<void> object);
    // Thread objects kept so far.
    static std::size_t threads();

    // Ends the process at once with `status`, for a process that gave up on a thread:
    // the output streams are flushed (only those: fflush of every stream would wait
    // for the lock of an input stream a stuck thread reads), and no destructor or exit
    // handler runs. In a build with LeakSanitizer its leak check runs first, which the
    // exit would have run; a leak found turns a status of 0 into kLeakStatus.
    [[noreturn]] static void endProcess(int status);
    // LeakSanitizer's own exit status for a process that leaked.
    static constexpr int kLeakStatus = 23;

    // The kernel's id of the calling thread, for lowerPriority.
    static pid_t currentThreadId();
    // Gives the thread with kernel id `threadId` of this process the least scheduling
    // priority (nice 19), so that a stuck thread no longer competes with live work.
    // The caller makes sure the thread has not ended (its id could be another's by
    // then). Never throws; a failure is ignored.
    static void lowerPriority(pid_t threadId);
};
