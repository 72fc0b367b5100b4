#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <Poco/NotificationQueue.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <Poco/UUID.h>

namespace Poco { class Logger; }
class EventHandler;

// The one worker thread of the Agent, named "EventLoop": runs every queued handler,
// one at a time, in the order queued, whatever instance it belongs to. Beside the
// queue it counts, per instance id, the handlers queued or running and whether the
// instance is stopped, so that one instance can be stopped in order.
//
// enqueue and stopInstance come from every thread that reaches the Agent (the loop's
// own included); start, stop and waitInstance from the threads that start and stop
// instances, never from the loop's own thread and never with the Agent's mutex held.
// Lock order: the Agent's mutex, then this loop's; no lock of the loop is held while
// a handler runs or while an instance may be destroyed.
//
// Every wait is bounded. A stop that runs out of time gives up on the thread: it is
// left to finish the handler it is stuck in on its own, never to run another one, and
// what it still uses (its thread object, the handler and with it the instance) is kept
// for the life of the process, so nothing is freed under it. The next start runs a new
// thread on a new queue.
class EventLoop
{
public:
    EventLoop();
    // Stops a loop still running (the owner normally stops it first), giving up after
    // a few seconds.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the thread; does nothing while it runs.
    void start();

    // Threads of any loop of this process that a stop gave up on (they may still run a
    // script and come back at any time). Any thread may call it.
    static std::size_t abandonedThreads();
    // Queues the end mark behind every handler queued so far and returns once the
    // thread has run them and ended: true. When `limit` passes first, gives up on the
    // thread with an error line naming the instance whose handler it is stuck in, drops
    // what is still queued and returns false; the loop then counts as stopped. A loop
    // that does not run is left alone (no end mark stays behind for its next start).
    // Throws Poco::IllegalStateException on the loop's own thread.
    bool stop(std::chrono::milliseconds limit);
    bool isRunning() const;

    // Queues the handler under the instance id, unless the instance is stopped (then
    // the handler is dropped with a trace line; the caller keeps its reference).
    void enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler);
    // Refuses every later handler of the instance; those already queued still run.
    void stopInstance(const Poco::UUID& id);
    // True once the instance has no handler queued or running, or the thread does not
    // run; false when `limit` passed first. Throws Poco::IllegalStateException on the
    // loop's own thread.
    bool waitInstance(const Poco::UUID& id, std::chrono::milliseconds limit);

    // Handlers of the instance queued or running (tests).
    int pending(const Poco::UUID& id) const;

private:
    struct State
    {
        int pending = 0;
        bool stopped = false;
    };

    // What one thread works on: shared by the loop and its thread, so a thread the loop
    // gave up on keeps what it uses when the loop moves on (or is destroyed).
    struct Core
    {
        explicit Core(Poco::Logger& logger) : logger(logger) {}
        // Finds or makes the entry; mutex held.
        State& getState(const Poco::UUID& id) { return states[id]; }

        Poco::Logger& logger;
        Poco::NotificationQueue queue;
        std::mutex mutex;
        std::condition_variable changed;  // pending fell or the thread ended
        // guarded by mutex
        std::map<Poco::UUID, State> states;
        bool running = false;     // started and neither ended nor given up on
        bool abandoned = false;   // given up on: the thread runs no further handler
        Poco::UUID current;       // instance of the handler running, null when none
        Poco::Timestamp since;    // when that handler began
    };

    // The thread body: runs the core's queue until its end mark, or until the loop
    // gives up on it.
    // `owner` only marks the thread as this loop's (onLoopThread); it is never used.
    static void run(const std::shared_ptr<Core>& core, const void* owner);
    // Lowers pending of the id once and wakes the waiters.
    static void finished(Core& core, const Poco::UUID& id);
    // Leaves the stuck thread to itself and puts a fresh core in place; false when the
    // thread has ended meanwhile (nothing is done then). _lifecycleMutex held.
    bool abandon(const std::shared_ptr<Core>& core);
    std::shared_ptr<Core> core() const;
    bool onLoopThread() const;

    Poco::Logger& _logger;
    std::mutex _lifecycleMutex;  // serialises start and stop (taken before the core's mutex)
    std::unique_ptr<Poco::Thread> _thread;  // guarded by _lifecycleMutex
    mutable std::mutex _coreMutex;  // a leaf, held only to read or replace _core
    std::shared_ptr<Core> _core;
};
