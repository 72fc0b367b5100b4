#include "Libs/ScriptMemory.h"

#include <algorithm>
#include <limits>
#include <utility>

bool ScriptMemory::heapFits(std::size_t oldSize, std::size_t newSize) const
{
    if (_limit == 0 || newSize <= oldSize) return true;
    const std::size_t used = heap() - std::min(oldSize, heap()) + native();
    return newSize <= _limit && used <= _limit - newSize;
}

void ScriptMemory::heapChanged(std::size_t oldSize, std::size_t newSize)
{
    const std::size_t before = heap();
    _heap.store(before - std::min(oldSize, before) + newSize, std::memory_order_relaxed);
}

std::size_t ScriptMemory::room() const
{
    if (_limit == 0) return std::numeric_limits<std::size_t>::max();
    const std::size_t used = heap() + native();
    return used < _limit ? _limit - used : 0;
}

bool ScriptMemory::tryCharge(std::size_t bytes)
{
    if (bytes == 0) return true;
    const std::size_t before = _native.fetch_add(bytes, std::memory_order_relaxed);
    if (_limit == 0) return true;
    // Added first and taken back when too much: no lock, and a race passes the cap by
    // one charge at most.
    const std::size_t total = before + bytes;
    if (total >= before && total <= _limit && heap() <= _limit - total) return true;
    _native.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void ScriptMemory::release(std::size_t bytes)
{
    _native.fetch_sub(bytes, std::memory_order_relaxed);
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : _memory(std::move(other._memory)), _bytes(std::exchange(other._bytes, 0))
{
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept
{
    if (this != &other) {
        resize(0);
        _memory = std::move(other._memory);
        _bytes = std::exchange(other._bytes, 0);
    }
    return *this;
}

std::size_t MemoryCharge::room() const
{
    return _memory ? _memory->room() : std::numeric_limits<std::size_t>::max();
}

bool MemoryCharge::resize(std::size_t bytes)
{
    if (!_memory) return true;
    if (bytes <= _bytes) {
        _memory->release(_bytes - bytes);
        _bytes = bytes;
        return true;
    }
    if (!_memory->tryCharge(bytes - _bytes)) return false;
    _bytes = bytes;
    return true;
}

void MemoryCharge::require(std::size_t bytes)
{
    if (!resize(bytes)) throw MemoryRefused();
}

void reserveCharged(std::string& text, MemoryCharge& charge, std::size_t extra)
{
    if (extra > text.max_size() - text.size()) throw MemoryRefused();
    const std::size_t needed = text.size() + extra;
    if (needed <= text.capacity()) return;
    // The old block and the new one are both held while the text moves: the charge
    // covers both until the old one is freed.
    const std::size_t held = charge.bytes();
    const std::size_t most = charge.room() > std::numeric_limits<std::size_t>::max() - held
                                 ? std::numeric_limits<std::size_t>::max()
                                 : held + charge.room();
    if (most - held < needed) throw MemoryRefused();
    // Growing by just what is needed, one write after another, would copy the whole
    // text at each of them: doubled, or as far as the charge still reaches.
    const std::size_t capacity = std::max(needed, std::min({text.capacity() * 2, text.max_size(), most - held}));
    charge.require(held + capacity);
    {
        // Moved into a new string of just that capacity: reserve would grow by doubling
        // whatever it is asked.
        std::string grown;
        grown.reserve(capacity);
        grown.append(text);
        text.swap(grown);
    }
    charge.resize(capacity);
}

void appendCharged(std::string& text, MemoryCharge& charge, const char* data, std::size_t size)
{
    reserveCharged(text, charge, size);
    text.append(data, size);
}
