#include "Server/ConnectionFlow.h"

#include <cstring>

namespace {

// Ids compared as the bytes they are, in line: the fast paths compare one per request.
static_assert(sizeof(Poco::UUID) == 16, "a UUID is its 16 bytes, without padding");
const Poco::UUID kNullId;

bool sameId(const Poco::UUID& a, const Poco::UUID& b)
{
    return std::memcmp(&a, &b, sizeof(Poco::UUID)) == 0;
}

std::atomic<std::uint64_t> gNextGeneration{1};

}  // namespace

thread_local ConnectionFlow::Cached ConnectionFlow::_cached;

void FlowTicket::releaseEntry()
{
    Entry* entry = _entry;
    _entry = nullptr;
    entry->flow.release(*entry);
}

ConnectionFlow::ConnectionFlow() : _generation(gNextGeneration++)
{
}

void ConnectionFlow::setResumeListener(ResumeListener listener)
{
    std::lock_guard<std::mutex> lock(_listenerMutex);
    _listener = std::move(listener);
}

int ConnectionFlow::cachedCount(const Poco::UUID& id) const
{
    const Cached& cached = _cached;
    if (cached.generation != _generation || !sameId(cached.entry->id, id))
        return 0;
    return cached.entry->count.load();
}

ConnectionFlow::Entry& ConnectionFlow::remember(const std::shared_ptr<Entry>& entry) const
{
    _cached.generation = _generation;
    _cached.entry = entry;
    return *entry;
}

FlowTicket ConnectionFlow::ticket(const Poco::UUID& id)
{
    if (sameId(id, kNullId))
        return FlowTicket();
    // Raised only while above 0: an entry at 0 may be on its way out of the table.
    const Cached& cached = _cached;
    if (cached.generation == _generation && sameId(cached.entry->id, id)) {
        std::atomic<int>& count = cached.entry->count;
        int seen = count.load();
        while (seen > 0)
            if (count.compare_exchange_weak(seen, seen + 1))
                return FlowTicket(cached.entry.get());
    }
    std::lock_guard<std::mutex> lock(_mutex);
    std::shared_ptr<Entry>& slot = _entries[id];
    if (!slot)
        slot = std::make_shared<Entry>(*this, id);
    Entry& counted = remember(slot);
    ++counted.count;
    return FlowTicket(&counted);
}

bool ConnectionFlow::isFull(const Poco::UUID& id)
{
    const int seen = cachedCount(id);
    if (seen > 0 && seen < kMaxInProgress)
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entries.find(id);
    if (it == _entries.end())
        return false;
    Entry& found = remember(it->second);
    if (found.count < kMaxInProgress)
        return false;
    found.heldBack = true;
    return true;
}

bool ConnectionFlow::waitForRoom(const Poco::UUID& id, std::chrono::milliseconds limit)
{
    const int seen = cachedCount(id);
    if (seen > 0 && seen < kMaxInProgress)
        return true;
    std::unique_lock<std::mutex> lock(_mutex);
    return _room.wait_for(lock, limit, [this, &id] {
        auto it = _entries.find(id);
        return it == _entries.end() || it->second->count < kMaxInProgress;
    });
}

void ConnectionFlow::release(Entry& entry)
{
    // Read while this ticket still keeps the entry: once the count is lowered, the
    // entry may go with another ticket's release, and is looked up again.
    const Poco::UUID id = entry.id;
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
            Entry& current = *it->second;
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
    return it == _entries.end() ? 0 : it->second->count.load();
}

std::size_t ConnectionFlow::entries() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}
