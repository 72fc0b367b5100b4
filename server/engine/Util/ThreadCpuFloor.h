#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Util/ThreadCpuClock.h"

// A floor under one thread's CPU time that the thread reads without a system call: a
// reading of its clock that a watcher took from another thread on its own ticks. Any
// reading ever noted is at most what the thread has spent by the time it reads the
// floor, so a floor read as work begins never makes that work look cheaper than it is;
// it makes it look dearer by what the thread computed since the reading.
class ThreadCpuFloor
{
public:
    using Duration = ThreadCpuClock::Duration;

    // Notes a reading of the floor's thread's clock. Any thread; never throws.
    void note(Duration spent) noexcept { _spentNs.store(spent.count(), std::memory_order_relaxed); }

    // Makes `floor` the calling thread's, kept alive by the thread from then on; null: the
    // thread has none. A floor belongs to that one thread: only readings of its clock are
    // noted on it, and a thread that takes over another's work makes a floor of its own.
    static void useHere(std::shared_ptr<const ThreadCpuFloor> floor);
    // The latest reading noted on the calling thread's floor, through `spent`; false (and
    // `spent` left alone) when the thread has no floor or nothing was noted yet. Reads no
    // clock and takes no lock.
    static bool readHere(Duration& spent) noexcept
    {
        if (!t_floor)
            return false;
        const std::int64_t noted = t_floor->_spentNs.load(std::memory_order_relaxed);
        if (noted < 0)
            return false;
        spent = Duration(noted);
        return true;
    }

private:
    std::atomic<std::int64_t> _spentNs{-1};  // -1: nothing noted
    // The calling thread's floor (kept alive by useHere), read on every script run.
    static inline thread_local const ThreadCpuFloor* t_floor = nullptr;
};
