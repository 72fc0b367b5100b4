#include "Server/ConnectionFlow.h"

FlowTicket::FlowTicket(FlowTicket&& other) noexcept : _flow(other._flow), _entry(other._entry), _id(other._id)
{
    other._flow = nullptr;
    other._entry = nullptr;
}

FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept
{
    if (this != &other) {
        release();
        _flow = other._flow;
        _entry = other._entry;
        _id = other._id;
        other._flow = nullptr;
        other._entry = nullptr;
    }
    return *this;
}

void FlowTicket::release()
{
    ConnectionFlow* flow = _flow;
    if (flow == nullptr)
        return;
    _flow = nullptr;
    flow->release(*_entry, _id);
    _entry = nullptr;
}

void ConnectionFlow::setResumeListener(ResumeListener listener)
{
    std::lock_guard<std::mutex> lock(_listenerMutex);
    _listener = std::move(listener);
}

FlowTicket ConnectionFlow::ticket(const Poco::UUID& id)
{
    if (id.isNull())
        return FlowTicket();
    std::lock_guard<std::mutex> lock(_mutex);
    Entry& entry = _entries[id];
    ++entry.count;
    return FlowTicket(this, &entry, id);
}

bool ConnectionFlow::isFull(const Poco::UUID& id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.find(id);
    if (it == _entries.end() || it->second.count < kMaxInProgress)
        return false;
    it->second.heldBack = true;
    return true;
}

bool ConnectionFlow::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(_mutex);
    return _room.wait_for(lock, limit, [this, &id] {
        auto it = _entries.find(id);
        return it == _entries.end() || it->second.count < kMaxInProgress;
    });
}

void ConnectionFlow::release(Entry& entry, const Poco::UUID& id)
{
    // Read while this ticket still keeps the entry: once the count is lowered, the
    // entry may go with another ticket's release, and is looked up again.
    const bool heldBack = entry.heldBack;
    const int left = --entry.count;
    // The common case: nothing to tell anybody. A hold that this step misses (isFull
    // marking it meanwhile) is seen by a later release: the last one always looks.
    if (left > 0 && left != kMaxInProgress - 1 && !(left <= kResumeAt && heldBack))
        return;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (left == kMaxInProgress - 1)
            _room.notify_all();
        auto it = _entries.find(id);
        if (it != _entries.end()) {
            Entry& current = it->second;
            if (current.heldBack && current.count <= kResumeAt) {
                current.heldBack = false;
                resume = true;
            }
            // A ticket made meanwhile keeps the entry.
            if (current.count == 0)
                _entries.erase(it);
        }
    }
    if (!resume)
        return;
    std::lock_guard<std::mutex> lock(_listenerMutex);
    if (_listener)
        _listener(id);
}

int ConnectionFlow::inProgress(const Poco::UUID& id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.find(id);
    return it == _entries.end() ? 0 : it->second.count.load();
}

std::size_t ConnectionFlow::entries() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}
