#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

// The event loop's queue: one lane per device (a peer address; null is the server's own
// lane), served in turn, one item at a time. Within a lane the order of arrival is
// kept, so each connection's order stays. Each instance's order stays too, across
// lanes: an item waits while an older item of its instance (pushed to another lane) is
// still queued, and its lane leaves the turn until that item is taken, then joins it
// at the back. An item whose instance has no older item queued in another lane (each
// phone's own remotes) so waits about one item per busy device, however many
// connections each has and however much each queued; the items of one instance that
// several devices share are taken first in, first out, whatever their lanes.
// An end mark (pushEnd) is taken once every item pushed before it has been; items
// pushed later wait behind it, for whoever takes from the queue next: a lane with only
// those leaves the turn until the mark is taken. So a lane leaves the turn at most once
// per item it holds and once per end mark, and a pop costs O(1) amortised however many
// lanes are busy.
//
// Not thread-safe: its owner serialises every call. T is movable.
template <class T>
class LaneQueue
{
public:
    using Lane = const void*;

    // The order of one instance's items, kept by the owner for as long as the instance
    // has items queued (its address must not change meanwhile).
    struct Order
    {
        std::uint64_t pushed = 0;  // items of the instance pushed
        std::uint64_t taken = 0;   // of those, taken or removed
        // Lanes out of the turn, by the place of their head among the instance's items:
        // each joins the turn again once the items before its head are taken.
        std::unordered_map<std::uint64_t, Lane> waiting;
    };

    enum class Next
    {
        Item,   // an item was taken
        End,    // the end mark: every item pushed before it has been taken
        Empty,  // nothing to take
    };

    LaneQueue() = default;
    LaneQueue(const LaneQueue&) = delete;
    LaneQueue& operator=(const LaneQueue&) = delete;
    LaneQueue(LaneQueue&&) = default;
    LaneQueue& operator=(LaneQueue&&) = default;

    // Appends `item` to the lane, as the next of the instance whose order is given (none:
    // an item whose order only its lane keeps).
    void push(Lane lane, Order* order, T item)
    {
        std::deque<Entry>& items = _lanes[lane];
        if (items.empty()) {
            _turns.push_back(lane);
            ++_busy;
        }
        items.push_back(Entry{std::move(item), order, order ? order->pushed++ : 0, _pushed++});
        ++_size;
    }

    // Marks the end behind every item pushed so far (one mark at a time: a second before
    // the first is taken changes nothing).
    void pushEnd()
    {
        if (_endMarked)
            return;
        _endMarked = true;
        _endAt = _pushed;
        _beforeEnd = _size;
    }

    // Forgets the end mark, if any.
    void dropEnd()
    {
        _endMarked = false;
        rejoinAfterEnd();
    }

    // Takes the next item in turn into `item`, or the end mark once it is due.
    Next pop(T& item)
    {
        if (_endMarked && _beforeEnd == 0) {
            _endMarked = false;
            rejoinAfterEnd();
            return Next::End;
        }
        // A lane whose head is not free leaves the turn; the oldest item of all is always
        // free and its lane in the turn, so one is taken while any is queued.
        while (!_turns.empty()) {
            const Lane lane = _turns.front();
            _turns.pop_front();
            auto found = _lanes.find(lane);
            std::deque<Entry>& items = found->second;
            Entry& head = items.front();
            if (_endMarked && head.seq >= _endAt) {
                _afterEnd.push_back(lane);
                continue;
            }
            if (head.order && head.ticket != head.order->taken) {
                head.order->waiting.emplace(head.ticket, lane);
                continue;
            }
            if (head.order) {
                Order& order = *head.order;
                ++order.taken;
                // The lane whose head is the instance's next item, if it waits, joins the
                // turn before this one comes round again.
                if (!order.waiting.empty()) {
                    auto next = order.waiting.find(order.taken);
                    if (next != order.waiting.end()) {
                        _turns.push_back(next->second);
                        order.waiting.erase(next);
                    }
                }
            }
            if (_endMarked)
                --_beforeEnd;
            item = std::move(head.item);
            items.pop_front();
            --_size;
            if (!items.empty()) {
                _turns.push_back(lane);
            } else {
                --_busy;
                if (_lanes.size() > kLanesKept)
                    _lanes.erase(found);
            }
            return Next::Item;
        }
        return Next::Empty;
    }

    // Takes out every item for which `drop(item)` holds, into `dropped` in the order
    // pushed; the others keep their lanes and orders. Each instance order seen is
    // settled, so an instance's remaining items stay free to be taken in turn.
    template <class Predicate>
    void removeIf(Predicate drop, std::vector<T>& dropped)
    {
        std::vector<std::pair<Lane, Entry>> all;
        all.reserve(_size);
        for (auto& lane : _lanes)
            for (Entry& entry : lane.second)
                all.emplace_back(lane.first, std::move(entry));
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
        _lanes.clear();
        _turns.clear();
        _afterEnd.clear();
        _size = 0;
        _busy = 0;
        const bool endMarked = _endMarked;
        _beforeEnd = 0;
        // Tickets are dealt again, in the order pushed, from where each instance stands.
        // Every lane is in the turn again, and leaves it anew when its head is not free.
        for (auto& kept : all)
            if (kept.second.order) {
                kept.second.order->pushed = kept.second.order->taken;
                kept.second.order->waiting.clear();
            }
        for (auto& kept : all) {
            Entry& entry = kept.second;
            if (drop(entry.item)) {
                dropped.push_back(std::move(entry.item));
                continue;
            }
            std::deque<Entry>& items = _lanes[kept.first];
            if (items.empty()) {
                _turns.push_back(kept.first);
                ++_busy;
            }
            if (entry.order)
                entry.ticket = entry.order->pushed++;
            if (endMarked && entry.seq < _endAt)
                ++_beforeEnd;
            items.push_back(std::move(entry));
            ++_size;
        }
    }

    bool empty() const { return _size == 0; }
    std::size_t size() const { return _size; }
    // Lanes with items queued, in the turn or out of it.
    std::size_t busyLanes() const { return _busy; }

private:
    // Empty lanes kept for reuse, so that a lane that empties and fills again per item
    // costs no allocation; past these, an emptied lane goes.
    static constexpr std::size_t kLanesKept = 64;

    struct Entry
    {
        T item;
        Order* order;
        std::uint64_t ticket;  // its place among its instance's items
        std::uint64_t seq;     // its place among all items
    };

    // Lanes with only items behind the end mark join the turn when it is taken or
    // dropped, in the order they left it.
    void rejoinAfterEnd()
    {
        _turns.insert(_turns.end(), _afterEnd.begin(), _afterEnd.end());
        _afterEnd.clear();
    }

    std::unordered_map<Lane, std::deque<Entry>> _lanes;
    // Each lane with items is in one of: the turn, an instance's waiting lanes, or the
    // lanes after the end mark.
    std::deque<Lane> _turns;  // the next to serve first
    std::vector<Lane> _afterEnd;
    std::size_t _busy = 0;  // lanes with items
    std::size_t _size = 0;
    std::uint64_t _pushed = 0;
    bool _endMarked = false;
    std::uint64_t _endAt = 0;      // items with a lower seq come before the mark
    std::size_t _beforeEnd = 0;    // of those, still queued
};
