#pragma once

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

// One timer of a script: when due it only queues the script's function on the event
// loop (Callback::fire); a timeout or schedule then removes itself from its owner.
// Run on the owner's timer thread.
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
    void stop();

private:
    LibTimer* _owner;  // not owned; outlives the task's runs
    const int _id;
    const bool _once;
    Poco::SharedPtr<Callback> _callback;
};

// Native state of the `timer` module: one timer thread per instance, made with the
// instance whether or not its script uses timers, and the timers that are neither
// cancelled nor finished. Ids count from 0 across timeouts, intervals and schedules
// and are never reused. The operations run on the event-loop thread; the timer thread
// enters only through cancel after a once-task fired. Lock order: _mutex, then the
// agent's locks (through Callback::cancel); the timer thread is never waited for with
// _mutex held.
class LibTimer : public Lib
{
public:
    explicit LibTimer(ScriptHost* owner);
    // Stops every timer, then ends the timer thread (waiting for a run in progress).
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

    // The number of live timers (tests).
    std::size_t size() const;

private:
    LibTimerTask::Ptr add(Poco::SharedPtr<Callback> callback, bool once);

    mutable Poco::Mutex _mutex;
    std::vector<LibTimerTask::Ptr> _tasks;  // guarded by _mutex, in creation order
    int _nextId = 0;                        // guarded by _mutex
    // Last, so its thread is joined before the members a running task touches go.
    Poco::Util::Timer _timer;
};

// Parses an ISO 8601 date and time ("2024-05-01T12:00:00", an optional fraction after
// "." or "," kept to the microsecond, an optional "Z", "+hh", "+hhmm" or "+hh:mm") into
// UTC; a text without zone designator is UTC. Throws
// Poco::Exception("date/time needs to be in ISO8601 format") for anything else.
Poco::DateTime parseIsoDateTime(const std::string& text);

// Opener of the `timer` module (timeout, interval, cancel, schedule, time); defines no global.
int luaopen_timer(lua_State* state);
