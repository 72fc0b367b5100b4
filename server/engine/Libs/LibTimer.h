#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>
#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTask.h>

#include "Libs/Callback.h"
#include "Libs/Lib.h"

class LibTimer;

// The values of one timer tick. The function gets none of them (timers have no
// pusher); what counts is their release: once the fire handler that holds them has run
// or been dropped, the timer's call is no longer pending and the next tick may queue one.
class LibTimerTick : public CallbackArgs
{
public:
    explicit LibTimerTick(std::shared_ptr<std::atomic<bool>> pending) : _pending(std::move(pending)) {}
    ~LibTimerTick() override { _pending->store(false); }

private:
    std::shared_ptr<std::atomic<bool>> _pending;
};

// One timer of a script: when due it only queues the script's function on the event
// loop (Callback::fire); a timeout or schedule then removes itself from its owner.
// A timer never has more than one call queued or running: a tick that finds the
// previous call still pending is dropped, and the drops are counted in a trace line
// when the next call is queued (or the timer stops). Run on the owner's timer thread.
class LibTimerTask : public Poco::Util::TimerTask
{
public:
    using Ptr = Poco::AutoPtr<LibTimerTask>;

    LibTimerTask(LibTimer* owner, int id, bool once, Poco::SharedPtr<Callback> callback);
    ~LibTimerTask() override;

    int id() const { return _id; }

    void run() override;
    // Cancels the callback (its function is released on the event loop after any fire
    // already queued) and then the task, which the timer service never runs again.
    // Reports the ticks dropped since the last call was queued. Never throws.
    void stop();

private:
    void reportDropped();

    LibTimer* _owner;  // not owned; outlives the task's runs
    const int _id;
    const bool _once;
    Poco::SharedPtr<Callback> _callback;
    // Set while a queued call has not finished; shared with the tick that clears it.
    std::shared_ptr<std::atomic<bool>> _pending;
    std::atomic<long> _dropped{0};  // ticks dropped since the last report
};

// Native state of the `timer` module: the timers that are neither cancelled nor
// finished, and one timer thread, started by the first timer of the instance (an
// instance or a pre-load that makes none starts none) and ended with the state. Ids
// count from 0 across timeouts, intervals and schedules and are never reused. The
// operations run on the event-loop thread, abandon on any thread; the timer thread
// enters only through cancel after a once-task fired. Lock order: _mutex, then the
// agent's locks (through Callback::cancel); the timer thread is never waited for with
// _mutex held.
class LibTimer : public Lib
{
public:
    explicit LibTimer(ScriptHost* owner);
    // Stops every timer, then ends the timer thread, if one was started (waiting for a
    // run in progress).
    ~LibTimer();

    // Fires `callback` once, `ms` milliseconds from now (at once for 0 or less).
    int timeout(Poco::SharedPtr<Callback> callback, int ms);
    // Fires `callback` at once and then `ms` milliseconds after each run has ended.
    // Throws Poco::InvalidArgumentException for a period below 1 ms, which would
    // flood the event loop.
    int interval(Poco::SharedPtr<Callback> callback, int ms);
    // Fires `callback` once at `utc` (at once for a time in the past). The due time is
    // taken on the monotonic clock, so a later change of the system clock moves nothing.
    int schedule(Poco::SharedPtr<Callback> callback, const Poco::DateTime& utc);
    // Stops the timer with this id; an unknown id is ignored.
    void cancel(int id);
    // Stops every timer; the timer thread stays until the destructor.
    void stopAll();
    // stopAll from another thread while the script may still run, and every later
    // timeout, interval or schedule throws Poco::IllegalStateException. Waits for no
    // thread. Never throws.
    void abandon();

    // The number of live timers (tests).
    std::size_t size() const;
    // Whether the timer thread has been started (tests).
    bool started() const;

private:
    // Makes the task and starts the timer thread if it is not running yet; _mutex held.
    // Throws Poco::IllegalStateException once abandoned.
    LibTimerTask::Ptr add(Poco::SharedPtr<Callback> callback, bool once);

    mutable Poco::Mutex _mutex;
    std::vector<LibTimerTask::Ptr> _tasks;  // guarded by _mutex, in creation order
    int _nextId = 0;                        // guarded by _mutex
    bool _abandoned = false;                // guarded by _mutex
    // Made by the first timer, under _mutex; ended by the destructor, which runs on the
    // thread that made it. Last, so its thread is joined before the members a running
    // task touches go.
    std::unique_ptr<Poco::Util::Timer> _timer;
};

// Opener of the `timer` module (timeout, interval, cancel, schedule, time); defines no global.
int luaopen_timer(lua_State* state);
