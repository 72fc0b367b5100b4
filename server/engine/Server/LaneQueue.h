#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

// The event loop's queue: one lane per device (a peer address; null is the server's own
// lane), served in turn, one item at a time, so that another device waits about one
// item per busy device however many connections each has and however much each queued.
// Within a lane the order of arrival is kept, so each connection's order stays. Each
// instance's order stays too, across lanes: an item waits while an older item of its
// instance (pushed to another lane) is still queued, and its lane's turn passes on.
// An end mark (pushEnd) is taken once every item pushed before it has been; items
// pushed later wait behind it, for whoever takes from the queue next.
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
        if (items.empty())
            _turns.push_back(lane);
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
    void dropEnd() { _endMarked = false; }

    // Takes the next item in turn into `item`, or the end mark once it is due.
    Next pop(T& item)
    {
        if (_endMarked && _beforeEnd == 0) {
            _endMarked = false;
            return Next::End;
        }
        for (std::size_t tries = _turns.size(); tries > 0; --tries) {
            const Lane lane = _turns.front();
            _turns.pop_front();
            auto found = _lanes.find(lane);
            std::deque<Entry>& items = found->second;
            Entry& head = items.front();
            if ((head.order && head.ticket != head.order->taken) || (_endMarked && head.seq >= _endAt)) {
                // An older item of its instance waits in another lane, or the lane has
                // only items behind the end mark: its turn passes on. The oldest item of
                // all is always free, so one is taken.
                _turns.push_back(lane);
                continue;
            }
            if (head.order)
                ++head.order->taken;
            if (_endMarked)
                --_beforeEnd;
            item = std::move(head.item);
            items.pop_front();
            --_size;
            if (!items.empty())
                _turns.push_back(lane);
            else if (_lanes.size() > kLanesKept)
                _lanes.erase(found);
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
        _size = 0;
        const bool endMarked = _endMarked;
        _beforeEnd = 0;
        // Tickets are dealt again, in the order pushed, from where each instance stands.
        for (auto& kept : all)
            if (kept.second.order)
                kept.second.order->pushed = kept.second.order->taken;
        for (auto& kept : all) {
            Entry& entry = kept.second;
            if (drop(entry.item)) {
                dropped.push_back(std::move(entry.item));
                continue;
            }
            std::deque<Entry>& items = _lanes[kept.first];
            if (items.empty())
                _turns.push_back(kept.first);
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
    // Lanes with items queued.
    std::size_t busyLanes() const { return _turns.size(); }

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

    std::unordered_map<Lane, std::deque<Entry>> _lanes;
    std::deque<Lane> _turns;  // lanes with items, the next to serve first
    std::size_t _size = 0;
    std::uint64_t _pushed = 0;
    bool _endMarked = false;
    std::uint64_t _endAt = 0;      // items with a lower seq come before the mark
    std::size_t _beforeEnd = 0;    // of those, still queued
};
