#include "Server/EventLoop.h"

#include <pthread.h>

#include <algorithm>
#include <set>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Notification.h>

#include "Server/EventHandler.h"
#include "Util/ExceptionText.h"
#include "Util/Graveyard.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using NotificationPtr = Poco::AutoPtr<Poco::Notification>;

// How long the destructor lets a handler of a loop still running take.
const milliseconds kDestructorLimit(5000);
const milliseconds kWaitSlice(500);
// How often the watchdog looks at the running handler: a handler is given up on at
// most this long after its limit.
const milliseconds kWatchSlice(100);
// The loop's C stack, set here rather than left to the process limit: the script
// guard stops a script's C recursion a fixed margin above its end.
const int kStackSize = 8 * 1024 * 1024;

// One queued handler, the instance it belongs to, and its bytes charged to its
// connection's device (which is also its lane), held until it has run or is dropped.
class EventNotification : public Poco::Notification
{
public:
    EventNotification(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler, FlowTicket ticket)
        : id(id), handler(handler), ticket(std::move(ticket))
    {
    }

    const Poco::UUID id;
    Poco::SharedPtr<EventHandler> handler;
    FlowTicket ticket;

protected:
    ~EventNotification() override = default;
};

// Keeps a notification, and with it its handler and instance, for the life of the
// process: a thread that was given up on may still use it.
void bury(const NotificationPtr& notification)
{
    if (notification.isNull())
        return;
    Poco::Notification* kept = NotificationPtr(notification).duplicate();
    Graveyard::keep(std::shared_ptr<void>(kept, [](void* held) { static_cast<Poco::Notification*>(held)->release(); }));
}

// The loop whose thread this is (any of its threads, the given-up ones included);
// compared only, never used.
thread_local const void* tLoopOwner = nullptr;

// `limit` from now; a limit too far to add (kNoLimit) never comes.
Clock::time_point deadlineAfter(milliseconds limit)
{
    const Clock::time_point now = Clock::now();
    if (limit >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

milliseconds left(Clock::time_point deadline)
{
    if (deadline == Clock::time_point::max())
        return milliseconds::max();
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

EventLoop::EventLoop() : _logger(Poco::Logger::get("EventLoop")), _core(std::make_shared<Core>(_logger))
{
}

EventLoop::~EventLoop()
{
    try {
        stop(kDestructorLimit, kDestructorLimit);
    } catch (...) {
        _logger.error("event loop: " + currentExceptionText());
    }
}

void EventLoop::setGiveUpListener(GiveUpListener listener)
{
    _listener = std::move(listener);
}

void EventLoop::setFlow(std::shared_ptr<ConnectionFlow> flow)
{
    _flow = std::move(flow);
}

void EventLoop::setHandlerLimit(milliseconds limit)
{
    _handlerLimitMs = std::max<std::int64_t>(0, limit.count());
}

std::unique_ptr<Poco::Thread> EventLoop::startThread(const std::shared_ptr<Core>& core)
{
    std::unique_ptr<Poco::Thread> thread(new Poco::Thread("EventLoop"));
    thread->setStackSize(kStackSize);
    const void* owner = this;
    thread->startFunc([core, owner] { run(core, owner); });
    return thread;
}

void EventLoop::start()
{
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    {
        const LockedCore current = lockCore();
        if (!current->running) {
            _logger.trace("starting event loop");
            current->running = true;
            try {
                std::unique_ptr<Poco::Thread> thread = startThread(current.core);
                std::lock_guard<std::mutex> coreLock(_coreMutex);
                _thread = std::move(thread);
            } catch (...) {
                current->running = false;
                throw;
            }
        }
    }
    if (_watchdog)
        return;
    {
        std::lock_guard<std::mutex> lock(_watchMutex);
        _watching = true;
    }
    try {
        if (_watchdogRefused)
            throw Poco::SystemException("no thread for the watchdog");
        _watchdog.reset(new Poco::Thread("EventLoopWatch"));
        _watchdog->startFunc([this] { watch(); });
    } catch (...) {
        // The loop serves all the same; only a stop still gives up on a stuck handler.
        _watchdog.reset();
        _logger.error("could not start the event loop's watchdog: " + currentExceptionText());
    }
}

bool EventLoop::stop(milliseconds limit, milliseconds patience)
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot stop itself");
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    _logger.trace("waiting for event loop to stop...");
    const int givenUp = _givenUp;
    _stopLimitMs = std::max<std::int64_t>(1, limit.count());
    const Clock::time_point patienceEnd = deadlineAfter(patience);
    _stopPatienceEnd = patienceEnd == Clock::time_point::max()
                           ? 0
                           : std::max<std::int64_t>(1, patienceEnd.time_since_epoch().count());
    bool marked = false;
    // The end mark goes only to a running loop: one left in the queue of a loop that
    // does not run would end its next start at once. A give-up moves it to the fresh
    // queue with everything else; the wait follows it there.
    for (;;) {
        LockedCore current = lockCore();
        if (!current->running)
            break;
        if (!marked) {
            current->queue.pushEnd();
            current->queued.notify_one();
            marked = true;
        }
        _logger.trace("waiting for event loop to empty...");
        current->changed.wait_for(current.lock, _watchdog ? kWaitSlice : kWatchSlice);
        // Without a watchdog (it could not start), the stop looks at the handler itself.
        if (!_watchdog) {
            current.lock.unlock();
            checkHandler();
        }
    }
    std::unique_ptr<Poco::Thread> thread;
    {
        std::lock_guard<std::mutex> lock(_coreMutex);
        thread = std::move(_thread);
    }
    // It has left its loop, or never ran: the join takes the moment it needs to exit.
    if (thread)
        thread->join();
    stopWatchdog();
    _stopLimitMs = 0;
    _stopPatienceEnd = 0;
    _logger.trace("event loop stopped");
    return _givenUp == givenUp;
}

void EventLoop::stopWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(_watchMutex);
        _watching = false;
    }
    _watchWake.notify_all();
    if (_watchdog) {
        _watchdog->join();
        _watchdog.reset();
    }
}

void EventLoop::watch()
{
    std::unique_lock<std::mutex> lock(_watchMutex);
    while (_watching) {
        lock.unlock();
        try {
            noteCpu();
            checkHandler();
        } catch (...) {
            _logger.error("event loop watchdog: " + currentExceptionText());
        }
        lock.lock();
        if (_watching)
            _watchWake.wait_for(lock, kWatchSlice);
    }
}

std::int64_t EventLoop::limitMs() const
{
    const std::int64_t handler = _handlerLimitMs;
    const std::int64_t stopping = _stopLimitMs;
    if (stopping > 0 && (handler <= 0 || stopping < handler))
        return stopping;
    return handler;
}

bool EventLoop::pastPatience() const
{
    const std::int64_t end = _stopPatienceEnd;
    return end != 0 && Clock::now().time_since_epoch().count() >= end;
}

void EventLoop::noteCpu()
{
    const LockedCore current = lockCore();
    // Running, the thread cannot end while the lock is held: the clock is still its own.
    ThreadCpuClock::Duration spent{};
    if (current->running && current->cpuFloor && current->cpu.read(spent))
        current->cpuFloor->note(spent);
}

void EventLoop::checkHandler()
{
    const std::int64_t limit = limitMs();
    const bool impatient = pastPatience();
    if (limit <= 0 && !impatient)
        return;
    const std::shared_ptr<Core> current = core();
    std::uint64_t handler = 0;
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        if (!current->running || !current->busy)
            return;
        // Looked at even when impatient: the look marks the handler as seen.
        const std::int64_t counted = countedMs(*current);
        if (!impatient && (limit <= 0 || counted < limit))
            return;
        handler = current->handlers;
    }
    giveUp(current, handler);
}

std::int64_t EventLoop::countedMs(Core& core)
{
    ThreadCpuClock::Duration spent{};
    if (!core.cpu.read(spent))
        return std::chrono::duration_cast<milliseconds>(Clock::now() - core.since).count();
    const ThreadCpuClock::Duration inside = core.sections ? core.sections->spentInside(spent) : spent.zero();
    if (core.seen != core.handlers) {
        core.seen = core.handlers;
        core.cpuAtSight = spent;
        core.insideAtSight = inside;
    }
    return std::chrono::duration_cast<milliseconds>((spent - core.cpuAtSight) - (inside - core.insideAtSight)).count();
}

void EventLoop::hold(State& state, const Poco::SharedPtr<EventHandler>& handler)
{
    if (handler.isNull())
        return;
    // What a handler holds (a callback's reference into the instance's Lua state) may be
    // reached by the stuck thread: kept for good, whoever takes the handler.
    Graveyard::keep(std::make_shared<Poco::SharedPtr<EventHandler>>(handler));
    state.held.push_back(handler);
}

void EventLoop::giveUp(const std::shared_ptr<Core>& stuck, std::uint64_t handler)
{
    Poco::UUID id;
    std::int64_t computed = 0;
    std::int64_t ran = 0;
    std::vector<NotificationPtr> dropped;
    NotificationPtr inHand;
    {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        // Finished meanwhile: nothing to give up on.
        if (!stuck->running || !stuck->busy || stuck->handlers != handler)
            return;
        stuck->abandoned = true;
        stuck->running = false;
        id = stuck->current;
        computed = countedMs(*stuck);
        ran = std::chrono::duration_cast<milliseconds>(Clock::now() - stuck->since).count();
        bury(stuck->inHand);
        inHand = stuck->inHand;

        // The instance's other handlers need the state the stuck thread may still be
        // running in: never run, held (and kept) for the listener. Everything else moves
        // in order.
        auto fresh = std::make_shared<Core>(_logger);
        // The states move whole (their orders stay where the queued handlers find them).
        fresh->states.swap(stuck->states);
        State& state = fresh->states[id];
        state.pending = 0;
        state.stopped = true;
        state.kept = true;
        state.holding = true;
        stuck->queue.removeIf(
            [&id](const NotificationPtr& n) {
                auto* event = dynamic_cast<const EventNotification*>(n.get());
                return event && event->id == id;
            },
            dropped);
        for (const NotificationPtr& notification : dropped)
            hold(state, static_cast<const EventNotification*>(notification.get())->handler);
        fresh->queue = std::move(stuck->queue);
        fresh->running = true;
        std::unique_ptr<Poco::Thread> thread;
        try {
            thread = startThread(fresh);
        } catch (...) {
            // Served by the next start, without the end mark of a stop that ends here.
            fresh->running = false;
            _logger.error("could not start a new event loop thread: " + currentExceptionText());
            fresh->queue.dropEnd();
        }
        {
            // Published while the stuck core's lock is held: whoever finds that core
            // given up on finds this one in place.
            std::lock_guard<std::mutex> coreLock(_coreMutex);
            // The thread cannot end while the stuck core's lock is held, so the id is
            // still its own.
            Graveyard::abandon(stuck->threadId, _thread.release());
            _thread = std::move(thread);
            _core = fresh;
        }
        ++_givenUp;
        stuck->changed.notify_all();
    }
    // Kept for good, so their devices' bytes are given back here: a phone whose remote
    // got stuck must not stay held back.
    for (const NotificationPtr& notification : dropped) {
        releaseTicket(notification);
        bury(notification);
    }
    releaseTicket(inHand);

    std::string name;
    if (_listener) {
        try {
            name = _listener(id);
        } catch (...) {
            _logger.error("event loop: " + currentExceptionText());
        }
    }
    takeLeftOver(id);
    _logger.error(Poco::format("gave up on the event loop: a handler of instance %s%s has run for %d ms, %d ms of it "
                               "computing, and is left to itself at the least priority; the other instances go on on "
                               "a new thread",
                               id.toString(), name.empty() ? std::string() : " (" + name + ")",
                               static_cast<int>(ran), static_cast<int>(computed)));
}

bool EventLoop::isRunning() const
{
    const LockedCore current = lockCore();
    return current->running;
}

void EventLoop::enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler)
{
    // Charged and made before the core's lock, which the loop takes per handler; a
    // refused handler gives its bytes back at once, with no lock of the loop held.
    FlowTicket ticket;
    if (_flow && !handler.isNull())
        ticket = _flow->ticket(handler->request().connectionId, handler->request().cost);
    // The device, if any, is the lane: the ticket keeps it for as long as it is queued.
    const std::shared_ptr<FlowDevice> device = ticket.device();
    NotificationPtr notification(new EventNotification(id, handler, std::move(ticket)));
    const LockedCore current = lockCore();
    State& state = current->states[id];
    if (state.stopped && state.holding) {
        // Given up on and not yet forgotten by the listener: it takes this one too.
        hold(state, handler);
        return;
    }
    if (state.stopped) {
        if (_logger.trace())
            _logger.trace("cant' enqueue event handler for stopped " + id.toString());
        return;
    }
    ++state.pending;
    if (_logger.trace())
        _logger.trace("enqueing event handler for " + id.toString());
    // Queued under the core's lock, so a give-up moves it with the rest, in order.
    if (device && device != state.lane)
        state.lane = device;
    current->queue.push(state.lane.get(), &state.order, std::move(notification));
    if (current->idle)
        current->queued.notify_one();
}

void EventLoop::stopInstance(const Poco::UUID& id)
{
    if (_logger.trace())
        _logger.trace("stopping event loop for " + id.toString());
    const LockedCore current = lockCore();
    auto it = current->states.find(id);
    // An id the loop has nothing of gets no entry; one whose handlers have all run
    // loses its entry now, since no handler's end would erase it later.
    if (it == current->states.end())
        return;
    if (it->second.pending <= 0 && !it->second.kept)
        current->states.erase(it);
    else
        it->second.stopped = true;
}

bool EventLoop::waitInstance(const Poco::UUID& id, milliseconds limit)
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot wait for itself");
    if (_logger.trace())
        _logger.trace("waiting for event loop to stop for " + id.toString() + "...");
    const Clock::time_point deadline = deadlineAfter(limit);
    // Woken as soon as the last handler of the id has finished (or the thread ended or
    // was given up on), with a trace line before every wait of up to half a second.
    for (;;) {
        LockedCore current = lockCore();
        // Given up on while this waited: the wait goes on with the fresh core.
        while (!current->abandoned) {
            auto it = current->states.find(id);
            if (!current->running || it == current->states.end() || it->second.pending <= 0)
                return true;
            const milliseconds remaining = left(deadline);
            if (remaining.count() == 0)
                return false;
            if (_logger.trace())
                _logger.trace("waiting for event loop to empty for " + id.toString() + "...");
            current->changed.wait_for(current.lock, std::min(kWaitSlice, remaining));
        }
    }
}

std::vector<Poco::UUID> EventLoop::skipPending(const std::vector<Poco::UUID>& ids)
{
    const std::set<Poco::UUID> skipping(ids.begin(), ids.end());
    std::vector<Poco::UUID> skipped;
    std::vector<NotificationPtr> dropped;
    {
        const LockedCore current = lockCore();
        // Taken out and put back under the core's lock, as a give-up moves them: an
        // enqueue waits for that lock, so nothing is lost or reordered.
        current->queue.removeIf(
            [&skipping](const NotificationPtr& n) {
                auto* event = dynamic_cast<const EventNotification*>(n.get());
                return event && skipping.count(event->id) != 0;
            },
            dropped);
        for (const Poco::UUID& id : skipping) {
            auto it = current->states.find(id);
            if (it == current->states.end() || it->second.pending <= 0)
                continue;
            skipped.push_back(id);
            const bool running = current->busy && current->current == id;
            it->second.pending = running ? 1 : 0;
            // Refused for good, running or not: what was skipped never ran its destroy,
            // so nothing queued later may run on it either.
            it->second.stopped = true;
            it->second.kept = true;
        }
        current->changed.notify_all();
    }
    dropped.clear();
    return skipped;
}

std::vector<Poco::SharedPtr<EventHandler>> EventLoop::takeLeftOver(const Poco::UUID& id)
{
    std::vector<Poco::SharedPtr<EventHandler>> left;
    const LockedCore current = lockCore();
    auto it = current->states.find(id);
    if (it != current->states.end() && it->second.holding) {
        left.swap(it->second.held);
        it->second.holding = false;
    }
    return left;
}

int EventLoop::pending(const Poco::UUID& id) const
{
    const LockedCore current = lockCore();
    auto it = current->states.find(id);
    return it == current->states.end() ? 0 : it->second.pending;
}

std::size_t EventLoop::instanceEntries() const
{
    const LockedCore current = lockCore();
    return current->states.size();
}

void EventLoop::run(const std::shared_ptr<Core>& core, const void* owner)
{
    tLoopOwner = owner;
    Poco::Logger& logger = core->logger;
    std::shared_ptr<ThreadCpuFloor> floor = std::make_shared<ThreadCpuFloor>();
    // A floor of its own, from its own clock: a restart runs a new thread on the same
    // core, and the last reading of the thread before, above this one's time, would let
    // its first runs compute unbounded until the watchdog's next tick.
    floor->note(ThreadCpuClock::spentHere());
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        core->threadId = Graveyard::currentThreadId();
        core->cpu = ThreadCpuClock::ofThisThread();
        core->sections = BlockingSection::threadClock();
        core->cpuFloor = floor;
    }
    ThreadCpuFloor::useHere(std::move(floor));
    for (;;) {
        NotificationPtr notification;
        EventNotification* event = nullptr;
        {
            // Taken and marked running under one lock: a give-up sees either the handler
            // running or it still queued.
            std::unique_lock<std::mutex> lock(core->mutex);
            Queue::Next next = Queue::Next::Empty;
            while (!core->abandoned && (next = core->queue.pop(notification)) == Queue::Next::Empty) {
                core->idle = true;
                core->queued.wait(lock);
                core->idle = false;
            }
            if (core->abandoned)
                break;
            if (next == Queue::Next::End) {
                logger.trace("dequeued stop notification");
                break;
            }
            event = static_cast<EventNotification*>(notification.get());
            core->current = event->id;
            core->since = Clock::now();
            core->busy = true;
            core->inHand = notification;
            ++core->handlers;
        }
        if (logger.trace())
            logger.trace("dequeued event handler for " + event->id.toString());
        try {
            if (event->handler.isNull())
                throw Poco::NullPointerException("event handler");
            event->handler->handle();
        } catch (const Poco::Exception& e) {
            logger.error(e.displayText());
        } catch (const std::exception& e) {
            logger.error(e.what());
        } catch (...) {
        }
        const Poco::UUID id = event->id;
        bool givenUp = false;
        {
            // Given up on while this handler ran: whoever stopped the loop has moved on
            // and may be tearing the server down, so nothing is released from here (the
            // give-up kept the handler).
            std::lock_guard<std::mutex> lock(core->mutex);
            givenUp = core->abandoned;
            if (!givenUp)
                core->inHand = nullptr;
        }
        if (givenUp) {
            // Back after all: what the instance's modules run on threads of their own
            // ends here, on the thread they belong to, before this one is counted as
            // ended (the process waits for it or ends past it).
            if (!event->handler.isNull()) {
                // A second reference: the graveyard keeps the handler, and with it the
                // instance, so letting go of this one releases nothing.
                Poco::SharedPtr<Instance> instance = event->handler->instance();
                if (!instance.isNull())
                    instance->endAbandoned();
            }
            break;
        }
        event = nullptr;
        // The notification, and with it the handler, is released before the count falls:
        // once a stopping thread sees pending 0 the loop holds no reference to the
        // instance, and may let go of it at once. Still counted as running: a destructor
        // that does not return (a finaliser of the state) is given up on like a handler.
        notification = nullptr;
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->abandoned)
            break;
        core->busy = false;
        core->current = Poco::UUID::null();
        finished(*core, id);
    }
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        // Nobody joins a thread that was given up on: it lets the system reclaim it itself.
        abandoned = core->abandoned;
        if (abandoned)
            ::pthread_detach(::pthread_self());
        core->running = false;
        core->cpu = ThreadCpuClock();
        core->cpuFloor = nullptr;
        core->changed.notify_all();
    }
    if (abandoned)
        Graveyard::abandonedEnded();
}

void EventLoop::finished(Core& core, const Poco::UUID& id)
{
    auto it = core.states.find(id);
    if (it == core.states.end())
        return;
    if (--it->second.pending > 0)
        return;
    // A stopped instance gets no handler any more: its entry would only pile up.
    if (it->second.stopped && !it->second.kept)
        core.states.erase(it);
    core.changed.notify_all();
}

void EventLoop::releaseTicket(NotificationPtr notification)
{
    if (auto* event = dynamic_cast<EventNotification*>(notification.get()))
        event->ticket.release();
}

std::shared_ptr<EventLoop::Core> EventLoop::core() const
{
    std::lock_guard<std::mutex> lock(_coreMutex);
    return _core;
}

EventLoop::LockedCore EventLoop::lockCore() const
{
    for (;;) {
        std::shared_ptr<Core> current = core();
        std::unique_lock<std::mutex> lock(current->mutex);
        // Given up on meanwhile: the fresh core was put in place before this lock was let go.
        if (!current->abandoned)
            return LockedCore{std::move(current), std::move(lock)};
    }
}

bool EventLoop::onLoopThread() const
{
    return tLoopOwner == this;
}
