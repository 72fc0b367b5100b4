#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

// The memory that the scripts of one guarded Lua state hold, counted against the
// state's memory cap: the Lua heap, which the state's allocator counts on the thread
// that runs the state, and the modules' native buffers (buffers, converted data,
// bodies read for the script), which are charged from any thread. Shared by the
// guard and by every charge, so a charge may outlive the state. Bounded, not exact:
// two threads that charge at once may pass the cap by one charge for a moment.
class ScriptMemory
{
public:
    // `limit` bytes in all; 0 counts without a bound.
    explicit ScriptMemory(std::size_t limit) : _limit(limit) {}
    ScriptMemory(const ScriptMemory&) = delete;
    ScriptMemory& operator=(const ScriptMemory&) = delete;

    std::size_t limit() const { return _limit; }
    std::size_t heap() const { return _heap.load(std::memory_order_relaxed); }
    // Bytes left under the cap (without end for no cap).
    std::size_t room() const;
    std::size_t native() const { return _native.load(std::memory_order_relaxed); }

    // Whether the heap may grow from `oldSize` to `newSize` bytes of one block.
    // Thread that runs the state.
    bool heapFits(std::size_t oldSize, std::size_t newSize) const;
    // The heap's count after a block changed size. Thread that runs the state; a plain
    // store, so the allocator takes no lock.
    void heapChanged(std::size_t oldSize, std::size_t newSize);

    // Adds `bytes` of native memory, or nothing and false when the total would pass
    // the cap. Any thread.
    bool tryCharge(std::size_t bytes);
    // Returns `bytes` charged before. Any thread.
    void release(std::size_t bytes);

private:
    const std::size_t _limit;
    std::atomic<std::size_t> _heap{0};
    std::atomic<std::size_t> _native{0};
};

// The text of every refusal of the memory cap, the one LuaJIT gives for its heap.
constexpr const char* kNotEnoughMemory = "not enough memory";

// A native charge that the memory cap refused; its text is kNotEnoughMemory.
class MemoryRefused : public std::runtime_error
{
public:
    MemoryRefused() : std::runtime_error(kNotEnoughMemory) {}
};

// The native bytes that one holder (a buffer, a body being read, a conversion under
// way) has charged to a state's memory; what is left is returned when it goes. A
// charge without memory counts nothing and refuses nothing. Movable, not copyable;
// used by one thread at a time.
class MemoryCharge
{
public:
    MemoryCharge() = default;
    explicit MemoryCharge(std::shared_ptr<ScriptMemory> memory) : _memory(std::move(memory)) {}
    ~MemoryCharge() { resize(0); }
    MemoryCharge(MemoryCharge&& other) noexcept;
    MemoryCharge& operator=(MemoryCharge&& other) noexcept;
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;

    std::size_t bytes() const { return _bytes; }
    // How much the charge could grow by now (without memory or cap: without end).
    std::size_t room() const;

    // Makes the charge `bytes` in all: false, with the charge as it was, when growing
    // it would pass the cap. Shrinking always succeeds.
    bool resize(std::size_t bytes);
    // resize to `bytes` more than now.
    bool grow(std::size_t bytes)
    {
        return bytes <= std::numeric_limits<std::size_t>::max() - _bytes && resize(_bytes + bytes);
    }
    // resize, throwing MemoryRefused when refused.
    void require(std::size_t bytes);

private:
    std::shared_ptr<ScriptMemory> _memory;
    std::size_t _bytes = 0;
};

// Makes room in `text` for `extra` more bytes, its capacity charged to `charge` (which
// covers this text alone) before it is taken: in doubling steps, or up to what still
// fits when the doubled step does not. While the text moves to its new block, the old
// block is charged too. Throws MemoryRefused, with `text` as it was, when not even the
// bytes needed fit beside the old block.
void reserveCharged(std::string& text, MemoryCharge& charge, std::size_t extra);

// reserveCharged, then appends the bytes.
void appendCharged(std::string& text, MemoryCharge& charge, const char* data, std::size_t size);
