#pragma once

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Util/WakeUpEvent.h"

// Reaps the programs that the server starts and does not wait for (os.start and the
// desktop opener), so none stays a zombie. One per process: its thread starts with
// the first adopted child, sleeps on the children's process descriptors and a wake-up
// descriptor, and collects each child's status as it ends. Where the kernel gives no
// process descriptors it looks every 100 ms instead. Any thread may adopt; the
// destructor (at process exit) stops and joins the thread, leaving the rest to init.
class ChildReaper
{
public:
    // The process-wide reaper.
    static ChildReaper& instance();

    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Takes `pid` (a child of this process that nobody else waits for) into care.
    void adopt(pid_t pid);

    // How many adopted children have not been reaped yet.
    std::size_t pending() const;

private:
    struct Child
    {
        pid_t pid;
        int descriptor;  // pidfd, or -1 where the kernel has none
    };

    void run();
    // Reaps what ended among _children; returns whether one has no descriptor.
    bool sweep();

    mutable std::mutex _mutex;
    std::vector<Child> _children;  // guarded by _mutex
    bool _stopping = false;        // guarded by _mutex
    WakeUpEvent _wakeUp;           // without it the thread looks every 100 ms
    std::thread _thread;           // started under _mutex by the first adopt
};
