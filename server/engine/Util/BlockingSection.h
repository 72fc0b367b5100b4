#pragma once

#include <chrono>
#include <memory>
#include <mutex>

// Marks the calling thread as waiting in a call that may rightly block for as long as it
// needs: a sleep asked for, the life of a child program, a whole network exchange, a
// large file operation. The bounds on script time leave the time inside a section out:
// the script guard's budget and the event loop's watchdog both read it from the
// thread's clock. Sections nest; the outermost one counts. A section covers the wait
// alone, never script code (a finaliser run inside one would not be seen).
//
// Made and destroyed on one thread, on its stack.
class BlockingSection
{
public:
    using Duration = std::chrono::steady_clock::duration;

    // The time one thread has spent inside sections. Written by that thread, read by any.
    class Clock
    {
    public:
        // Time inside sections so far, the one under way included. Any thread.
        Duration waited() const;

    private:
        friend class BlockingSection;
        // waited(), with _mutex held or on the clock's own thread (the only writer).
        Duration waitedSoFar() const;

        mutable std::mutex _mutex;
        // guarded by _mutex, but for the reads of the clock's own thread
        int _depth = 0;
        Duration _waited{};
        std::chrono::steady_clock::time_point _since;
    };

    BlockingSection();
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

    // The calling thread's clock, made on first use; shared, so that a watcher may go on
    // reading it after the thread has ended.
    static std::shared_ptr<const Clock> threadClock();
    // threadClock()->waited(), without taking a reference or the clock's lock.
    static Duration waitedHere();

private:
    static Clock& clock();
};
