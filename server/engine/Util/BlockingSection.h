#pragma once

#include <memory>
#include <mutex>

#include "Util/ThreadCpuClock.h"

// Marks the calling thread as inside a call that by its nature computes for long on a
// script's behalf: a copy of a very large file (the kernel's copy counts as the
// thread's system time, about 1.7 s of CPU per GiB). The bounds on script time, which
// count the CPU time of the thread, leave the CPU time inside a section out: the script
// guard's budget and the event loop's watchdog both read it from the thread's clock.
// A wait needs no section: a thread that waits in the kernel spends no CPU time. Sections
// nest; the outermost one counts. A section covers the call alone, never script code (a
// finaliser run inside one would not be seen).
//
// Made and destroyed on one thread, on its stack; each outermost section reads the
// thread's CPU clock twice.
class BlockingSection
{
public:
    using Duration = ThreadCpuClock::Duration;

    // The CPU time one thread has spent inside sections. Written by that thread, read by
    // any.
    class Clock
    {
    public:
        // CPU time inside sections so far, the one under way included, given the
        // thread's CPU time now (`threadSpent`, read from its ThreadCpuClock). Any thread.
        Duration spentInside(Duration threadSpent) const;

    private:
        friend class BlockingSection;

        mutable std::mutex _mutex;
        // guarded by _mutex, but for the reads of the clock's own thread
        int _depth = 0;
        Duration _spent{};
        Duration _since{};  // the thread's CPU time when the outermost section began
    };

    BlockingSection();
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

    // The calling thread's clock, made on first use; shared, so that a watcher may go on
    // reading it after the thread has ended.
    static std::shared_ptr<const Clock> threadClock();
    // The CPU time the calling thread spent inside sections that have ended; outside any
    // section, all it spent inside them. Reads no clock and takes no lock.
    static Duration spentInsideHere();

private:
    static Clock& clock();
};
