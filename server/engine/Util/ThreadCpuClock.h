#pragma once

#include <time.h>

#include <chrono>

// The CPU time (user and system) of one thread: what bounds runaway script code, since a
// thread that waits in the kernel spends none, whatever call it waits in. A handle is
// taken on the thread itself and read from any thread while that thread lives (the
// system's id of an ended thread may name another one later). Reading is a system call
// (about 2 µs): callers read it seldom, never once per handler.
class ThreadCpuClock
{
public:
    using Duration = std::chrono::nanoseconds;

    // A handle that reads nothing (valid() false) until one of the calling thread's
    // replaces it.
    ThreadCpuClock() = default;

    // The calling thread's clock, for reading from other threads. Never throws; invalid
    // when the system gives no clock for the thread.
    static ThreadCpuClock ofThisThread() noexcept;
    // The calling thread's CPU time so far; zero when the system cannot tell.
    static Duration spentHere() noexcept;

    bool valid() const { return _valid; }
    // The CPU time of the clock's thread so far, through `spent`; false (and `spent` left
    // alone) for an invalid handle or when the system refuses the read. Any thread.
    bool read(Duration& spent) const noexcept;

private:
    clockid_t _id = CLOCK_THREAD_CPUTIME_ID;
    bool _valid = false;
};
