#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>

#include <Poco/UUID.h>

class ConnectionFlow;

// One request of a connection counted as in progress while the ticket lives: a
// request waiting for the router, a handler waiting for or running on the event loop.
// Move-only; release() (or the destructor) lowers the count once. A null ticket
// counts nothing. The flow must outlive its tickets. release() may come from any
// thread, once the owner of the ticket has let it go.
class FlowTicket
{
public:
    FlowTicket() = default;
    ~FlowTicket() { release(); }
    FlowTicket(FlowTicket&& other) noexcept : _entry(other._entry) { other._entry = nullptr; }
    FlowTicket& operator=(FlowTicket&& other) noexcept;
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;

    void release()
    {
        if (_entry != nullptr)
            releaseEntry();
    }
    bool isNull() const { return _entry == nullptr; }

private:
    friend class ConnectionFlow;
    struct Entry;
    explicit FlowTicket(Entry* entry) : _entry(entry) {}
    void releaseEntry();

    Entry* _entry = nullptr;  // the connection's entry: it stays while this counts in it
};

// A connection's count, shared by the flow's table and the threads' caches of the
// entry they last counted in. An entry leaves the table only with a count of 0, and
// only the table's entries are raised from 0: an entry whose count is above 0 is the
// one in the table for its id.
struct FlowTicket::Entry
{
    Entry(ConnectionFlow& flow, const Poco::UUID& id) : flow(flow), id(id) {}

    ConnectionFlow& flow;
    const Poco::UUID id;
    std::atomic<int> count{0};
    std::atomic<bool> heldBack{false};  // isFull said yes; the listener is told at kResumeAt
};

// Counts, per connection, the requests it has in progress between its carrier and
// the end of their handlers, so that one phone's burst cannot fill the one event
// loop ahead of every other phone. A carrier asks isFull after each packet; a full
// connection is marked held back, and the carrier stops reading it (TCP's own flow
// control then holds the sender). Once its count falls to kResumeAt the resume
// listener is told the id, so the carrier reads on; nothing a phone sent is dropped.
//
// Entered by every interface thread (isFull, waitForRoom), the router thread and the
// event loop (tickets). _mutex is a leaf; the listener runs with no lock of this
// class held but _listenerMutex, so it may be cleared while its owner goes away.
// Entries exist only while a connection has requests in progress. The single-phone
// road meets the lock only where a burst begins or empties: each thread keeps the
// entry it last counted in, and raises a count above 0 or reads one without the
// table; a ticket's release is one atomic step unless it frees room, may resume or
// empties the entry.
class ConnectionFlow
{
public:
    // Requests one connection may have in progress before its carrier stops reading
    // it: a few dozen handlers, so another phone's action waits behind at most that
    // many of this one's (a phone's own burst still runs whole, at the loop's pace).
    static constexpr int kMaxInProgress = 32;
    // Reading resumes when the count has fallen this far, not at the first handler
    // that ends: each pause then takes in half the bound at once.
    static constexpr int kResumeAt = kMaxInProgress / 2;

    using ResumeListener = std::function<void(const Poco::UUID& id)>;

    ConnectionFlow();
    ConnectionFlow(const ConnectionFlow&) = delete;
    ConnectionFlow& operator=(const ConnectionFlow&) = delete;

    // Who reads a held-back connection again; empty: nobody. It must not throw: it runs
    // where a ticket goes, destructors included. Any thread; once this returns, a
    // listener that was replaced is no longer running.
    void setResumeListener(ResumeListener listener);

    // Counts one request of `id` in progress until the ticket goes; the null id (the
    // server itself) is not counted. Any thread.
    FlowTicket ticket(const Poco::UUID& id);

    // True when `id` has kMaxInProgress or more requests in progress; it is then held
    // back and the listener is told once it has room again. Any thread.
    bool isFull(const Poco::UUID& id);

    // Waits up to `limit` for `id` to have room (fewer than kMaxInProgress in progress),
    // for carriers that read on a thread of their own; true when it has. Any thread.
    bool waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit);

    // Requests of `id` in progress (tests); connections with an entry.
    int inProgress(const Poco::UUID& id) const;
    std::size_t entries() const;

private:
    friend class FlowTicket;
    using Entry = FlowTicket::Entry;

    // The count of `id` as the calling thread's cached entry has it when that is above 0
    // (then it is the table's), else 0: the table must be asked.
    int cachedCount(const Poco::UUID& id) const;
    // Makes an entry of the table the calling thread's cached one; _mutex held.
    Entry& remember(const std::shared_ptr<Entry>& entry) const;
    void release(Entry& entry);

    // The entry the calling thread last counted in or found full, and whose flow it is:
    // a phone's requests come one after another through the same threads, so the next
    // one is counted without the table. Keeping it keeps only its memory, never its
    // place in the table.
    struct Cached
    {
        std::uint64_t generation = 0;
        std::shared_ptr<Entry> entry;
    };
    static thread_local Cached _cached;

    // Tells this flow's entries in a thread's cache from those of a flow that went
    // before at the same address.
    const std::uint64_t _generation;

    mutable std::mutex _mutex;
    std::condition_variable _room;
    // guarded by _mutex, but for the counts that tickets lower and the fast paths raise
    std::map<Poco::UUID, std::shared_ptr<Entry>> _entries;

    std::mutex _listenerMutex;
    ResumeListener _listener;  // guarded by _listenerMutex
};

inline FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept
{
    if (this != &other) {
        release();
        _entry = other._entry;
        other._entry = nullptr;
    }
    return *this;
}
