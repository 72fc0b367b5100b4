#include "Server/EventLoop.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Notification.h>

#include "Server/AgentNotifications.h"
#include "Server/EventHandler.h"
#include "Util/ExceptionText.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the destructor lets a loop still running finish.
const milliseconds kDestructorLimit(5000);
const milliseconds kWaitSlice(500);
// The shortest join: a thread that has just ended is given the moment it needs to exit.
const milliseconds kJoinSlice(10);

// One queued handler and the instance it belongs to.
class EventNotification : public Poco::Notification
{
public:
    EventNotification(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler)
        : id(id), handler(handler)
    {
    }

    const Poco::UUID id;
    Poco::SharedPtr<EventHandler> handler;

protected:
    ~EventNotification() override = default;
};

// What a thread that was given up on still uses: its thread object and the handler it
// was stuck in (and with it the instance and its Lua state). Kept for the life of the
// process, never freed: the thread may come back to them at any time, even while the
// process is exiting.
class Graveyard
{
public:
    static Graveyard& instance()
    {
        static Graveyard* graveyard = new Graveyard;
        return *graveyard;
    }

    void keep(Poco::Thread* thread)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _threads.push_back(thread);
    }

    std::size_t threads()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threads.size();
    }

    void keep(const Poco::AutoPtr<Poco::Notification>& notification)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _notifications.push_back(notification);
    }

private:
    std::mutex _mutex;
    std::vector<Poco::Thread*> _threads;
    std::vector<Poco::AutoPtr<Poco::Notification>> _notifications;
};

// The loop whose thread this is (any of its threads, the given-up ones included);
// compared only, never used.
thread_local const void* tLoopOwner = nullptr;

milliseconds left(Clock::time_point deadline)
{
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

namespace {

// The loop's C stack, set here rather than left to the process limit: the script
// guard stops a script's C recursion a fixed margin above its end.
const int kStackSize = 8 * 1024 * 1024;

}  // namespace

EventLoop::EventLoop() : _logger(Poco::Logger::get("EventLoop")), _core(std::make_shared<Core>(_logger))
{
}

EventLoop::~EventLoop()
{
    try {
        stop(kDestructorLimit);
    } catch (...) {
        _logger.error("event loop: " + currentExceptionText());
    }
}

std::size_t EventLoop::abandonedThreads()
{
    return Graveyard::instance().threads();
}

void EventLoop::start()
{
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    const std::shared_ptr<Core> current = core();
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        if (current->running)
            return;
        current->running = true;
    }
    _logger.trace("starting event loop");
    try {
        _thread.reset(new Poco::Thread("EventLoop"));
        _thread->setStackSize(kStackSize);
        const void* owner = this;
        _thread->startFunc([current, owner] { run(current, owner); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(current->mutex);
        current->running = false;
        throw;
    }
}

bool EventLoop::stop(milliseconds limit)
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot stop itself");
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    _logger.trace("waiting for event loop to stop...");
    const std::shared_ptr<Core> current = core();
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        // The end mark goes only to a running loop: one left in the queue of a loop
        // that does not run would end its next start at once.
        if (!current->running) {
            _logger.trace("event loop stopped");
            return true;
        }
    }
    current->queue.enqueueNotification(new StopNotification);
    const Clock::time_point deadline = Clock::now() + limit;
    while (!_thread->tryJoin(static_cast<long>(std::max(kJoinSlice, std::min(kWaitSlice, left(deadline))).count()))) {
        if (left(deadline).count() == 0 && abandon(current))
            return false;
        _logger.trace("waiting for event loop to empty...");
    }
    _logger.trace("event loop stopped");
    return true;
}

bool EventLoop::abandon(const std::shared_ptr<Core>& stuck)
{
    Poco::UUID id;
    Poco::Timestamp::TimeDiff ran = 0;
    {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        // Ended just now: it is joined like any other.
        if (!stuck->running)
            return false;
        stuck->abandoned = true;
        stuck->running = false;
        id = stuck->current;
        ran = stuck->since.elapsed() / 1000;
        stuck->changed.notify_all();
    }
    _logger.error(Poco::format("gave up on the event loop: a handler of instance %s has run for %d ms and is left "
                               "to itself",
                               id.toString(), static_cast<int>(ran)));
    Graveyard::instance().keep(_thread.release());
    {
        std::lock_guard<std::mutex> lock(_coreMutex);
        _core = std::make_shared<Core>(_logger);
    }
    // What is still queued is dropped here (the instances are released by their owners,
    // not by the stuck thread); the end mark wakes the thread should it ever come back
    // to the queue.
    while (Poco::AutoPtr<Poco::Notification>(stuck->queue.dequeueNotification())) {
    }
    stuck->queue.enqueueNotification(new StopNotification);
    return true;
}

bool EventLoop::isRunning() const
{
    const std::shared_ptr<Core> current = core();
    std::lock_guard<std::mutex> lock(current->mutex);
    return current->running;
}

void EventLoop::enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler)
{
    const std::shared_ptr<Core> current = core();
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        State& state = current->getState(id);
        if (state.stopped) {
            if (_logger.trace())
                _logger.trace("cant' enqueue event handler for stopped " + id.toString());
            return;
        }
        ++state.pending;
    }
    if (_logger.trace())
        _logger.trace("enqueing event handler for " + id.toString());
    current->queue.enqueueNotification(new EventNotification(id, handler));
}

void EventLoop::stopInstance(const Poco::UUID& id)
{
    if (_logger.trace())
        _logger.trace("stopping event loop for " + id.toString());
    const std::shared_ptr<Core> current = core();
    std::lock_guard<std::mutex> lock(current->mutex);
    current->getState(id).stopped = true;
}

bool EventLoop::waitInstance(const Poco::UUID& id, milliseconds limit)
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot wait for itself");
    if (_logger.trace())
        _logger.trace("waiting for event loop to stop for " + id.toString() + "...");
    const Clock::time_point deadline = Clock::now() + limit;
    const std::shared_ptr<Core> current = core();
    std::unique_lock<std::mutex> lock(current->mutex);
    // Woken as soon as the last handler of the id has finished (or the thread ended),
    // with a trace line before every wait of up to half a second.
    for (;;) {
        if (!current->running || current->getState(id).pending <= 0)
            return true;
        const milliseconds remaining = left(deadline);
        if (remaining.count() == 0)
            return false;
        if (_logger.trace())
            _logger.trace("waiting for event loop to empty for " + id.toString() + "...");
        current->changed.wait_for(lock, std::min(kWaitSlice, remaining));
    }
}

int EventLoop::pending(const Poco::UUID& id) const
{
    const std::shared_ptr<Core> current = core();
    std::lock_guard<std::mutex> lock(current->mutex);
    auto it = current->states.find(id);
    return it == current->states.end() ? 0 : it->second.pending;
}

void EventLoop::run(const std::shared_ptr<Core>& core, const void* owner)
{
    tLoopOwner = owner;
    Poco::Logger& logger = core->logger;
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(core->queue.waitDequeueNotification());
        if (notification.isNull())
            break;
        if (dynamic_cast<StopNotification*>(notification.get())) {
            logger.trace("dequeued stop notification");
            break;
        }
        auto* event = dynamic_cast<EventNotification*>(notification.get());
        if (!event)
            continue;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (core->abandoned) {
                Graveyard::instance().keep(notification);
                break;
            }
            core->current = event->id;
            core->since.update();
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
        {
            // Given up on while this handler ran: whoever stopped the loop has moved on
            // and may be tearing the server down, so nothing is released from here.
            std::lock_guard<std::mutex> lock(core->mutex);
            if (core->abandoned) {
                Graveyard::instance().keep(notification);
                break;
            }
            core->current = Poco::UUID::null();
        }
        // The notification, and with it the handler, is released before the count falls:
        // once a stopping thread sees pending 0 the loop holds no reference to the
        // instance, and may let go of it at once.
        const Poco::UUID id = event->id;
        event = nullptr;
        notification = nullptr;
        try {
            finished(*core, id);
        } catch (...) {
            logger.error("event loop: " + currentExceptionText());
        }
    }
    std::lock_guard<std::mutex> lock(core->mutex);
    // Nobody joins a thread that was given up on: it lets the system reclaim it itself.
    if (core->abandoned)
        ::pthread_detach(::pthread_self());
    core->running = false;
    core->changed.notify_all();
}

void EventLoop::finished(Core& core, const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(core.mutex);
    State& state = core.getState(id);
    --state.pending;
    if (state.pending <= 0)
        core.changed.notify_all();
}

std::shared_ptr<EventLoop::Core> EventLoop::core() const
{
    std::lock_guard<std::mutex> lock(_coreMutex);
    return _core;
}

bool EventLoop::onLoopThread() const
{
    return tLoopOwner == this;
}
