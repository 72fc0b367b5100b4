#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/UUID.h>

#include "Server/ConnectionFlow.h"
#include "Server/LaneQueue.h"
#include "Util/BlockingSection.h"
#include "Util/ThreadCpuClock.h"
#include "Util/ThreadCpuFloor.h"

namespace Poco { class Logger; }
class EventHandler;

// The one worker thread of the Agent, named "EventLoop": runs every queued handler, one
// at a time. Its queue has a lane per device (LaneQueue): the lanes are served in turn,
// and within a lane, and for each instance, handlers run in the order queued. A handler
// whose request names a client connection goes to that connection's device's lane and
// is charged to it in bytes (ConnectionFlow) until it has run or is dropped; one without
// (a callback fired by a timer or a socket, the blur and destroy of a stop, the server's
// own requests) goes to the lane of the last device whose handler its instance was
// queued for, or to the server's own lane, uncharged. Beside the queue it counts, per
// instance id, the handlers queued or running and whether the instance is stopped, so
// that one instance can be stopped in order; the entry of a stopped instance goes once
// its last handler has run, unless it is refused for good (given up on, or skipped).
//
// A watchdog thread ("EventLoopWatch") runs beside it: a handler whose thread has
// computed longer than the handler limit (during a stop, the stop's limit when that is
// shorter) makes the loop give up on its thread. It counts the CPU time of the loop's
// thread (user and system), read on the watchdog's own ticks: a handler's start is the
// first tick that sees it, and a handler that waits in the kernel (a sleep, a child
// program, a peer, a FIFO), stopped instance or not, spends none and is never given up
// on for it. CPU time inside a BlockingSection does not count either. Only a stop that
// runs out of patience (its wall-clock bound) gives up on the handler then running,
// whatever it does. That thread is left to finish the handler on its own at the least
// priority and never runs another one; what it still uses (its thread object, the
// handler and with it the instance) is kept for the life of the process, so nothing is
// freed under it. The handlers of every other instance move, in order, to a fresh queue
// served by a new thread; those of the stuck instance are held, never run, for the
// give-up listener to take (takeLeftOver), with those queued for it until then; the
// instance is refused from then on. One error line names the instance and how long its
// handler ran.
//
// enqueue and stopInstance come from every thread that reaches the Agent (the loop's
// own included); start, stop and waitInstance from the threads that start and stop
// instances, never from the loop's own thread and never with the Agent's mutex held.
// Lock order: _lifecycleMutex, then a core's mutex (also taken under the Agent's
// mutex), then the leaf _coreMutex. No lock of the loop is held while a handler runs,
// while an instance may be destroyed, or while the listener runs. Every wait is
// bounded by the handler limits or the stop's patience: a stop or a wait outlives a
// stuck handler, not the other way round.
class EventLoop
{
public:
    // Told, on the watchdog thread and with no lock of the loop held, which instance's
    // handler the loop gave up on; returns a name for the log line (empty: none). It may
    // take the instance's handlers left over (takeLeftOver); what it leaves is dropped
    // once it returns. The loop refuses the id for good (one entry kept per instance
    // given up on).
    using GiveUpListener = std::function<std::string(const Poco::UUID& id)>;

    // No limit for waitInstance: it returns once the instance is done.
    static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

    EventLoop();
    // Stops a loop still running (the owner normally stops it first), giving up on a
    // handler after a few seconds.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Set before start; never changed while the loop runs.
    void setGiveUpListener(GiveUpListener listener);
    // Where each queued handler of a client connection (its request's connection id) is
    // charged to its device until it has run or is dropped, and which lane it takes. Set
    // before start; none: every handler in the server's own lane, uncharged.
    void setFlow(std::shared_ptr<ConnectionFlow> flow);
    // How much CPU time one handler's thread may spend before the loop gives up on it; 0
    // (the default) leaves handlers without limit outside a stop. Any thread, any time.
    void setHandlerLimit(std::chrono::milliseconds limit);

    // Starts the thread and its watchdog; does nothing while it runs.
    void start();
    // Tests: the next starts run without the watchdog, as when its thread cannot be had
    // (a stop then looks at the running handler itself). Set while the loop is stopped.
    void refuseWatchdog(bool refused) { _watchdogRefused = refused; }

    // Queues the end mark behind every handler queued so far and returns once they have
    // run and the thread has ended. A handler that computes longer than `limit` (or the
    // handler limit, when shorter) is given up on as above, and the rest run on; so is
    // the handler running once `patience` has passed since the call, whatever it does
    // (0: the one running now). False when a give-up happened during this stop. A loop
    // that does not run is left alone (no end mark stays behind for its next start):
    // true. Throws Poco::IllegalStateException on the loop's own thread.
    bool stop(std::chrono::milliseconds limit, std::chrono::milliseconds patience = kNoLimit);
    bool isRunning() const;

    // Queues the handler under the instance id, unless the instance is stopped (then
    // the handler is dropped with a trace line; the caller keeps its reference).
    void enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler);
    // Refuses every later handler of the instance; those already queued still run, and
    // the instance's entry goes with the last of them (at once when none is left; an id
    // the loop has no entry for gets none).
    void stopInstance(const Poco::UUID& id);
    // True once the instance has no handler queued or running, or the thread does not
    // run; false when `limit` passed first (kNoLimit: never). Throws
    // Poco::IllegalStateException on the loop's own thread.
    bool waitInstance(const Poco::UUID& id, std::chrono::milliseconds limit);
    // Drops every queued handler of the instances, in place, never run (the others keep
    // their order), and returns those that had a handler queued or running: each of
    // these is refused for good from then on (its entry stays, as one given up on's
    // does), whether a handler of it runs or not. A running one is left to end or to be
    // given up on. The dropped handlers are let go of on the calling thread, with no lock
    // of the loop held.
    std::vector<Poco::UUID> skipPending(const std::vector<Poco::UUID>& ids);
    // The handlers of an instance given up on that were queued behind the stuck one or
    // since, in their order, never run; each is taken once (empty for any other id).
    // The loop keeps a reference to each for good (the stuck thread may still reach what
    // they hold), so letting go of them frees nothing. For the give-up listener, which
    // may pass on what still makes sense to the instance that replaces this one.
    std::vector<Poco::SharedPtr<EventHandler>> takeLeftOver(const Poco::UUID& id);

    // Handlers of the instance queued or running, and the instances the loop keeps an
    // entry for (tests).
    int pending(const Poco::UUID& id) const;
    std::size_t instanceEntries() const;

private:
    using Queue = LaneQueue<Poco::AutoPtr<Poco::Notification>>;

    struct State
    {
        int pending = 0;
        bool stopped = false;
        // Refused for good (given up on, or skipped): the entry stays once nothing is left.
        bool kept = false;
        // Given up on, and its left-over handlers not yet taken: they and those queued
        // since are held here.
        bool holding = false;
        std::vector<Poco::SharedPtr<EventHandler>> held;
        Queue::Order order;                // its handlers' order across lanes
        std::shared_ptr<FlowDevice> lane;  // the device of its latest handler that had one
    };

    // What one thread works on: shared by the loop and its thread, so a thread the loop
    // gave up on keeps what it uses when the loop moves on (or is destroyed).
    struct Core
    {
        explicit Core(Poco::Logger& logger) : logger(logger) {}

        Poco::Logger& logger;
        std::mutex mutex;
        std::condition_variable changed;  // pending fell, the thread ended or was given up on
        std::condition_variable queued;   // something was queued while the thread waited
        // guarded by mutex
        Queue queue;
        bool idle = false;  // the thread waits for the queue
        std::map<Poco::UUID, State> states;  // their orders stay in place while they have handlers queued
        bool running = false;     // started and neither ended nor given up on
        bool abandoned = false;   // given up on: the thread runs no further handler
        bool busy = false;        // a handler runs (or its notification is being released)
        Poco::UUID current;       // instance of that handler
        std::chrono::steady_clock::time_point since;  // when that handler began
        Poco::AutoPtr<Poco::Notification> inHand;  // its notification while it runs
        std::uint64_t handlers = 0;  // handlers begun: tells one running handler from the next
        pid_t threadId = 0;       // the kernel's id of the thread
        // The running thread's CPU clock (invalid once it has ended: its id may name
        // another thread later) and its time in blocking sections.
        ThreadCpuClock cpu;
        std::shared_ptr<const BlockingSection::Clock> sections;
        // Written by whoever watches (the watchdog, or a stop without it): the handler
        // it last saw, and the thread's CPU time and section time when it first saw it.
        std::uint64_t seen = 0;
        ThreadCpuClock::Duration cpuAtSight{};
        ThreadCpuClock::Duration insideAtSight{};
        // The running thread's CPU floor, made by that thread as it starts (from its own
        // clock) and noted by the watchdog on every tick: where the script guard's budget
        // starts counting a run (see ScriptGuard). A thread that takes over never reads
        // the floor of the one before; null while no thread runs.
        std::shared_ptr<ThreadCpuFloor> cpuFloor;
    };

    // The thread body: runs the core's queue until its end mark, or until the loop
    // gives up on it.
    // `owner` only marks the thread as this loop's (onLoopThread); it is never used.
    static void run(const std::shared_ptr<Core>& core, const void* owner);
    // Lowers pending of the id once, forgets a stopped id that has nothing left and wakes
    // the waiters; core's mutex held.
    static void finished(Core& core, const Poco::UUID& id);
    // Starts a thread on `core`; _coreMutex not held.
    std::unique_ptr<Poco::Thread> startThread(const std::shared_ptr<Core>& core);
    // The watchdog's body, and one look at the running handler.
    void watch();
    // Notes the running thread's CPU time on its floor.
    void noteCpu();
    void checkHandler();
    // Gives up on the stuck core's thread when handler number `handler` still runs
    // there: its instance's handlers are held for the listener, the others move to a
    // fresh core and thread. The listener is told and the line logged afterwards,
    // without locks.
    void giveUp(const std::shared_ptr<Core>& stuck, std::uint64_t handler);
    void stopWatchdog();
    // The limit in force now, in ms; 0 for none.
    std::int64_t limitMs() const;
    // The CPU time, in ms, the core's thread has spent on its running handler since the
    // first look at that handler (0 at that look), time in blocking sections left out;
    // wall time since the handler began where the thread's clock cannot be read.
    // Reads the thread's CPU clock; core's mutex held, the core running and busy.
    static std::int64_t countedMs(Core& core);
    // Whether a stop under way has run out of patience.
    bool pastPatience() const;
    // Holds a handler of an instance given up on for takeLeftOver; core's mutex held.
    static void hold(State& state, const Poco::SharedPtr<EventHandler>& handler);
    std::shared_ptr<Core> core() const;
    // The core in use and its lock, held: never a core given up on (whoever meets one
    // looks again and finds the fresh one). Every caller that queues, stops, waits or
    // takes goes through it.
    struct LockedCore
    {
        std::shared_ptr<Core> core;
        std::unique_lock<std::mutex> lock;  // of core->mutex; let go of first
        Core* operator->() const { return core.get(); }
    };
    LockedCore lockCore() const;
    bool onLoopThread() const;
    // Gives back the count a dropped or kept handler holds. No lock of the loop held.
    static void releaseTicket(Poco::AutoPtr<Poco::Notification> notification);

    Poco::Logger& _logger;
    GiveUpListener _listener;
    std::shared_ptr<ConnectionFlow> _flow;
    std::atomic<std::int64_t> _handlerLimitMs{0};
    std::atomic<std::int64_t> _stopLimitMs{0};  // while a stop runs
    // While a stop runs, when its patience ends (steady clock, ns since its epoch); 0: never.
    std::atomic<std::int64_t> _stopPatienceEnd{0};
    std::atomic<int> _givenUp{0};               // threads this loop gave up on
    std::atomic<bool> _watchdogRefused{false};
    std::mutex _lifecycleMutex;  // serialises start and stop; held across a stop's wait
    std::unique_ptr<Poco::Thread> _watchdog;  // guarded by _lifecycleMutex
    std::mutex _watchMutex;
    std::condition_variable _watchWake;
    bool _watching = false;  // guarded by _watchMutex
    mutable std::mutex _coreMutex;  // a leaf, held only to read or replace _core and _thread
    std::shared_ptr<Core> _core;
    std::unique_ptr<Poco::Thread> _thread;  // the thread of _core
};
