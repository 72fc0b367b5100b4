#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>

#include "Server/LaneQueue.h"

// Notifications carried from any thread to one taker, a lane per device served in turn
// (LaneQueue without instance orders: each lane keeps the order posted), so that what
// one device posted never holds another's back by more than one notification. The
// router's queue. Any thread posts; one thread takes.
class LaneChannel
{
public:
    using Lane = LaneQueue<Poco::AutoPtr<Poco::Notification>>::Lane;

    LaneChannel() = default;
    LaneChannel(const LaneChannel&) = delete;
    LaneChannel& operator=(const LaneChannel&) = delete;

    void post(Lane lane, const Poco::AutoPtr<Poco::Notification>& notification)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push(lane, nullptr, notification);
        if (_waiting)
            _ready.notify_one();
    }

    // The end mark, behind everything posted so far.
    void postEnd()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.pushEnd();
        if (_waiting)
            _ready.notify_one();
    }

    // Waits for the next notification in turn; false at the end mark.
    bool take(Poco::AutoPtr<Poco::Notification>& notification)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            switch (_queue.pop(notification)) {
            case Queue::Next::Item:
                return true;
            case Queue::Next::End:
                return false;
            case Queue::Next::Empty:
                break;
            }
            _waiting = true;
            _ready.wait(lock);
            _waiting = false;
        }
    }

    // Drops everything posted and not taken; released after the lock.
    void clear()
    {
        std::vector<Poco::AutoPtr<Poco::Notification>> dropped;
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.removeIf([](const Poco::AutoPtr<Poco::Notification>&) { return true; }, dropped);
        _queue.dropEnd();
    }

private:
    using Queue = LaneQueue<Poco::AutoPtr<Poco::Notification>>;

    std::mutex _mutex;
    std::condition_variable _ready;
    // guarded by _mutex
    Queue _queue;
    bool _waiting = false;
};
