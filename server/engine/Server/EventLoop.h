#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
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
class EventLoop : public Poco::Runnable
{
public:
    EventLoop();
    // Stops a loop still running (the owner normally stops it first).
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the thread; does nothing while it runs.
    void start();
    // Queues the end mark behind every handler queued so far and returns once the
    // thread has run them and ended. A loop that does not run is left alone (no end
    // mark stays behind for its next start). Throws Poco::IllegalStateException on
    // the loop's own thread.
    void stop();
    bool isRunning() const;

    // Queues the handler under the instance id, unless the instance is stopped (then
    // the handler is dropped with a trace line; the caller keeps its reference).
    void enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler);
    // Refuses every later handler of the instance; those already queued still run.
    void stopInstance(const Poco::UUID& id);
    // Returns once the instance has no handler queued or running, or the thread does
    // not run. Throws Poco::IllegalStateException on the loop's own thread.
    void waitInstance(const Poco::UUID& id);

    // Handlers of the instance queued or running (tests).
    int pending(const Poco::UUID& id) const;

    // The thread body.
    void run() override;

private:
    struct State
    {
        int pending = 0;
        bool stopped = false;
    };

    // Finds or makes the entry; _mutex held.
    State& getState(const Poco::UUID& id);
    bool onLoopThread() const;
    // Lowers pending of the id once and wakes the waiters.
    void finished(const Poco::UUID& id);

    Poco::Logger& _logger;
    Poco::Thread _thread;
    Poco::NotificationQueue _queue;
    std::mutex _lifecycleMutex;  // serialises start and stop (taken before _mutex)

    mutable std::mutex _mutex;
    std::condition_variable _changed;  // pending fell or the thread ended
    // guarded by _mutex
    std::map<Poco::UUID, State> _states;
    bool _running = false;
};
