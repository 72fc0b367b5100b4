#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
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
    FlowTicket(FlowTicket&& other) noexcept;
    FlowTicket& operator=(FlowTicket&& other) noexcept;
    FlowTicket(const FlowTicket&) = delete;
    FlowTicket& operator=(const FlowTicket&) = delete;

    void release();
    bool isNull() const { return _flow == nullptr; }

private:
    friend class ConnectionFlow;
    struct Entry;
    FlowTicket(ConnectionFlow* flow, Entry* entry, const Poco::UUID& id) : _flow(flow), _entry(entry), _id(id) {}

    ConnectionFlow* _flow = nullptr;
    Entry* _entry = nullptr;  // the connection's entry: it stays while this counts in it
    Poco::UUID _id;
};

// A connection's count. Nodes of a map: their address stays while they live.
struct FlowTicket::Entry
{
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
// Entries exist only while a connection has requests in progress. A ticket's release
// is one atomic step unless it frees room, may resume or empties the entry: the
// thread that queues and the loop that runs do not meet on the mutex per handler.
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

    ConnectionFlow() = default;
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

    void release(Entry& entry, const Poco::UUID& id);

    mutable std::mutex _mutex;
    std::condition_variable _room;
    // guarded by _mutex, but for the counts that tickets lower
    std::map<Poco::UUID, Entry> _entries;

    std::mutex _listenerMutex;
    ResumeListener _listener;  // guarded by _listenerMutex
};
