#pragma once

#include <cstddef>
#include <vector>

// The heap of a Lua state that lives a moment (a pre-load): small blocks are cut from
// slabs taken from malloc, and a freed block goes on the free list of its size, where
// the next block of that size comes from; larger blocks are malloc's own. Nothing goes
// back to malloc before the heap does, and a thread keeps up to kKeptSlabs slabs for
// its next heap, so a state costs no malloc call per object and maps or faults in
// nothing. Its `allocate` is a lua_Alloc with the heap as its user data. Used by the
// one thread that runs the state; the heap outlives it.
class SlabHeap
{
public:
    SlabHeap() = default;
    ~SlabHeap();
    SlabHeap(const SlabHeap&) = delete;
    SlabHeap& operator=(const SlabHeap&) = delete;

    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize);

    // Blocks up to this size come from the slabs, in steps of kGranule bytes.
    static constexpr std::size_t kMaxSmall = 512;
    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kSlabBytes = 64 * 1024;
    // Slabs a thread keeps for its next heap once a heap goes (1 MiB).
    static constexpr std::size_t kKeptSlabs = 16;

private:
    void* take(std::size_t size);
    void give(void* block, std::size_t size);

    struct FreeBlock
    {
        FreeBlock* next;
    };
    FreeBlock* _free[kMaxSmall / kGranule + 1] = {};
    std::vector<void*> _slabs;
    char* _next = nullptr;  // the unused rest of the newest slab
    char* _end = nullptr;
};
