#include "Server/ConnectionFlow.h"

FlowTicket::FlowTicket(FlowTicket&& other) noexcept : _flow(std::move(other._flow)), _id(other._id)
{
    other._flow.reset();
}

FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept
{
    if (this != &other) {
        release();
        _flow = std::move(other._flow);
        other._flow.reset();
        _id = other._id;
    }
    return *this;
}

void FlowTicket::release()
{
    if (!_flow)
        return;
    std::shared_ptr<ConnectionFlow> flow;
    flow.swap(_flow);
    flow->release(_id);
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
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_entries[id].count;
    }
    return FlowTicket(shared_from_this(), id);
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

void ConnectionFlow::release(const Poco::UUID& id)
{
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _entries.find(id);
        if (it == _entries.end())
            return;
        Entry& entry = it->second;
        --entry.count;
        if (entry.count == kMaxInProgress - 1)
            _room.notify_all();
        if (entry.heldBack && entry.count <= kResumeAt) {
            entry.heldBack = false;
            resume = true;
        }
        if (entry.count <= 0)
            _entries.erase(it);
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
    return it == _entries.end() ? 0 : it->second.count;
}

std::size_t ConnectionFlow::entries() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}
