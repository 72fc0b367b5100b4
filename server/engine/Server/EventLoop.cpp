#include "Server/EventLoop.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Notification.h>

#include "Server/AgentNotifications.h"
#include "Server/EventHandler.h"
#include "Util/ExceptionText.h"

namespace {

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

}  // namespace

namespace {

// The loop's C stack, set here rather than left to the process limit: the script
// guard stops a script's C recursion a fixed margin above its end.
const int kStackSize = 8 * 1024 * 1024;

}  // namespace

EventLoop::EventLoop() : _logger(Poco::Logger::get("EventLoop")), _thread("EventLoop")
{
    _thread.setStackSize(kStackSize);
}

EventLoop::~EventLoop()
{
    try {
        stop();
    } catch (...) {
        _logger.error("event loop: " + currentExceptionText());
    }
}

void EventLoop::start()
{
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_running)
            return;
        _running = true;
    }
    _logger.trace("starting event loop");
    try {
        _thread.start(*this);
    } catch (...) {
        std::lock_guard<std::mutex> lock(_mutex);
        _running = false;
        throw;
    }
}

void EventLoop::stop()
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot stop itself");
    std::lock_guard<std::mutex> lifecycle(_lifecycleMutex);
    _logger.trace("waiting for event loop to stop...");
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The end mark goes only to a running loop: one left in the queue of a loop
        // that does not run would end its next start at once.
        if (!_running) {
            _logger.trace("event loop stopped");
            return;
        }
    }
    _queue.enqueueNotification(new StopNotification);
    while (!_thread.tryJoin(500))
        _logger.trace("waiting for event loop to empty...");
    _logger.trace("event loop stopped");
}

bool EventLoop::isRunning() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _running;
}

void EventLoop::enqueue(const Poco::UUID& id, const Poco::SharedPtr<EventHandler>& handler)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        State& state = getState(id);
        if (state.stopped) {
            if (_logger.trace())
                _logger.trace("cant' enqueue event handler for stopped " + id.toString());
            return;
        }
        ++state.pending;
    }
    if (_logger.trace())
        _logger.trace("enqueing event handler for " + id.toString());
    _queue.enqueueNotification(new EventNotification(id, handler));
}

void EventLoop::stopInstance(const Poco::UUID& id)
{
    if (_logger.trace())
        _logger.trace("stopping event loop for " + id.toString());
    std::lock_guard<std::mutex> lock(_mutex);
    getState(id).stopped = true;
}

void EventLoop::waitInstance(const Poco::UUID& id)
{
    if (onLoopThread())
        throw Poco::IllegalStateException("the event loop cannot wait for itself");
    if (_logger.trace())
        _logger.trace("waiting for event loop to stop for " + id.toString() + "...");
    std::unique_lock<std::mutex> lock(_mutex);
    // Woken as soon as the last handler of the id has finished (or the thread ended),
    // with a trace line for every further half second of waiting.
    while (_running && getState(id).pending > 0) {
        if (_changed.wait_for(lock, std::chrono::milliseconds(500)) == std::cv_status::timeout && _running &&
            getState(id).pending > 0 && _logger.trace())
            _logger.trace("waiting for event loop to empty for " + id.toString() + "...");
    }
}

int EventLoop::pending(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _states.find(id);
    return it == _states.end() ? 0 : it->second.pending;
}

void EventLoop::run()
{
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(_queue.waitDequeueNotification());
        if (notification.isNull())
            break;
        if (dynamic_cast<StopNotification*>(notification.get())) {
            _logger.trace("dequeued stop notification");
            break;
        }
        auto* event = dynamic_cast<EventNotification*>(notification.get());
        if (!event)
            continue;
        if (_logger.trace())
            _logger.trace("dequeued event handler for " + event->id.toString());
        try {
            if (event->handler.isNull())
                throw Poco::NullPointerException("event handler");
            event->handler->handle();
        } catch (const Poco::Exception& e) {
            _logger.error(e.displayText());
        } catch (const std::exception& e) {
            _logger.error(e.what());
        } catch (...) {
        }
        // The notification, and with it the handler, is released before the count falls:
        // once a stopping thread sees pending 0 the loop holds no reference to the
        // instance, so its destruction happens there, never here behind its back.
        const Poco::UUID id = event->id;
        event = nullptr;
        notification = nullptr;
        try {
            finished(id);
        } catch (...) {
            _logger.error("event loop: " + currentExceptionText());
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
    _changed.notify_all();
}

EventLoop::State& EventLoop::getState(const Poco::UUID& id)
{
    return _states[id];
}

bool EventLoop::onLoopThread() const
{
    return Poco::Thread::current() == &_thread;
}

void EventLoop::finished(const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    State& state = getState(id);
    --state.pending;
    if (state.pending <= 0)
        _changed.notify_all();
}
