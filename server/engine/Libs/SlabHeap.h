#pragma once

#include <cstddef>
#include <vector>

// The heap of a Lua state that lives a moment (a pre-load): small blocks are cut from
// slabs mapped straight from the system (PageMapping), and a freed block goes on the
// free list of its size, where the next block of that size comes from; larger blocks
// are malloc's own. A thread keeps up to kKeptSlabs slabs given back for its next
// heap, so a small state costs no call to the system per object and maps or faults in
// nothing; every other slab given back is unmapped at once, so it leaves the process.
// Its `allocate` is a lua_Alloc with the heap as its user data. Used by the one thread
// that runs the state; the heap outlives it.
//
// Free blocks of one size serve no other size, so what the heap holds (held: every
// slab, free blocks included, and the large blocks) may be far more than the blocks in
// use; a memory cap counts held, and trim gives back the slabs that hold no block in
// use. The heap trims by itself too, before it maps a slab while half of its slabs are
// empty.
class SlabHeap
{
public:
    SlabHeap() = default;
    ~SlabHeap();
    SlabHeap(const SlabHeap&) = delete;
    SlabHeap& operator=(const SlabHeap&) = delete;

    static void* allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize);

    // The bytes the heap holds: its slabs and its large blocks.
    std::size_t held() const { return _slabs.size() * kSlabBytes + _largeBytes; }
    // The most that held grows by when a block goes from `oldSize` to `newSize` bytes
    // (0 for a new block): 0 when free blocks or the newest slab serve it.
    std::size_t growth(std::size_t oldSize, std::size_t newSize) const;
    // Gives every slab without a block in use back (after the free lists have let go of
    // its blocks): the thread keeps up to kKeptSlabs, the rest are unmapped. Returns the
    // bytes given back.
    std::size_t trim();

    // Blocks up to this size come from the slabs, in steps of kGranule bytes.
    static constexpr std::size_t kMaxSmall = 512;
    static constexpr std::size_t kGranule = 16;
    // Slabs are aligned to their size, so a block finds its slab's header by its address.
    static constexpr std::size_t kSlabBytes = 64 * 1024;
    // Slabs a thread keeps for its next heap once a heap goes (1 MiB): enough for a
    // common pre-load, small beside a memory cap.
    static constexpr std::size_t kKeptSlabs = 16;
    // A heap that held this many bytes of large blocks at once hands malloc's free
    // pages back to the system when it goes (below it, what malloc keeps is small and
    // its next blocks reuse it).
    static constexpr std::size_t kTrimAfterLarge = 1024 * 1024;

private:
    struct FreeBlock
    {
        FreeBlock* next;
    };
    // The first granule of every slab: how many of its blocks are in use.
    struct SlabHeader
    {
        std::size_t used;
    };
    static SlabHeader* slabOf(const void* block);

    void* take(std::size_t size);
    void largeChanged(std::size_t oldSize, std::size_t newSize);
    void give(void* block, std::size_t size);
    bool serves(std::size_t size) const;

    FreeBlock* _free[kMaxSmall / kGranule + 1] = {};
    std::vector<void*> _slabs;
    char* _next = nullptr;  // the unused rest of the newest slab
    char* _end = nullptr;
    std::size_t _largeBytes = 0;
    std::size_t _largeMost = 0;  // the most _largeBytes has been
    std::size_t _emptySlabs = 0;  // slabs other than the newest with no block in use
};
