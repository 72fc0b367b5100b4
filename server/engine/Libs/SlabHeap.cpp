#include "Libs/SlabHeap.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Util/PageMapping.h"

namespace {

std::size_t classOf(std::size_t size)
{
    return (size + SlabHeap::kGranule - 1) / SlabHeap::kGranule;
}

// Slabs given back by the heaps of this thread, kept for its next slab: unmapping them
// would make the next pre-load map and fault them in again. The rest are unmapped.
struct SpareSlabs
{
    std::vector<void*> slabs;
    ~SpareSlabs()
    {
        for (void* slab : slabs)
            PageMapping::unmap(slab, SlabHeap::kSlabBytes);
    }
    void keep(void* slab)
    {
        if (slabs.size() < SlabHeap::kKeptSlabs)
            slabs.push_back(slab);
        else
            PageMapping::unmap(slab, SlabHeap::kSlabBytes);
    }
    void* take()
    {
        if (slabs.empty())
            return PageMapping::mapAligned(SlabHeap::kSlabBytes, SlabHeap::kSlabBytes);
        void* slab = slabs.back();
        slabs.pop_back();
        return slab;
    }
};

thread_local SpareSlabs spare;

} // namespace

SlabHeap::~SlabHeap()
{
    for (void* slab : _slabs)
        spare.keep(slab);
    // Large blocks freed in a thread's own malloc arena stay in it, out of reach of
    // every other thread; handing back the free pages of every arena once a heap that
    // held many goes keeps reloads from piling them up.
    if (_largeMost >= kTrimAfterLarge)
        malloc_trim(0);
}

SlabHeap::SlabHeader* SlabHeap::slabOf(const void* block)
{
    return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabBytes - 1));
}

bool SlabHeap::serves(std::size_t size) const
{
    const std::size_t sizeClass = classOf(size);
    return _free[sizeClass] || static_cast<std::size_t>(_end - _next) >= sizeClass * kGranule;
}

std::size_t SlabHeap::growth(std::size_t oldSize, std::size_t newSize) const
{
    if (newSize > kMaxSmall)
        return oldSize > kMaxSmall ? (newSize > oldSize ? newSize - oldSize : 0) : newSize;
    if (oldSize != 0 && oldSize <= kMaxSmall && classOf(oldSize) == classOf(newSize))
        return 0;
    return serves(newSize) ? 0 : kSlabBytes;
}

void* SlabHeap::take(std::size_t size)
{
    if (size > kMaxSmall) {
        void* block = std::malloc(size);
        if (block)
            largeChanged(0, size);
        return block;
    }
    const std::size_t sizeClass = classOf(size);
    void* block = _free[sizeClass];
    if (block) {
        _free[sizeClass] = _free[sizeClass]->next;
    } else {
        const std::size_t bytes = sizeClass * kGranule;
        if (static_cast<std::size_t>(_end - _next) < bytes) {
            // A heap that goes from size to size leaves whole slabs free in sizes it
            // no longer takes: once they are half of what it holds, they are given
            // back before another is mapped. Each trim gives back at least half of the
            // slabs, so its walk of the free lists costs a bounded share of their
            // mapping.
            if (_emptySlabs >= kKeptSlabs && 2 * _emptySlabs >= _slabs.size())
                trim();
            // The rest of the old slab is left unused: it is smaller than this block.
            void* slab = spare.take();
            if (!slab)
                return nullptr;
            _slabs.push_back(slab);
            static_cast<SlabHeader*>(slab)->used = 0;
            ++_emptySlabs;
            _next = static_cast<char*>(slab) + kGranule;
            _end = static_cast<char*>(slab) + kSlabBytes;
        }
        block = _next;
        _next += bytes;
    }
    if (slabOf(block)->used++ == 0)
        --_emptySlabs;
    return block;
}

void SlabHeap::give(void* block, std::size_t size)
{
    if (size > kMaxSmall) {
        std::free(block);
        largeChanged(size, 0);
        return;
    }
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    const std::size_t sizeClass = classOf(size);
    freed->next = _free[sizeClass];
    _free[sizeClass] = freed;
    if (--slabOf(block)->used == 0)
        ++_emptySlabs;
}

std::size_t SlabHeap::trim()
{
    if (_emptySlabs == 0)
        return 0;
    for (FreeBlock*& head : _free) {
        FreeBlock** link = &head;
        while (*link) {
            if (slabOf(*link)->used == 0)
                *link = (*link)->next;
            else
                link = &(*link)->next;
        }
    }
    const std::size_t before = _slabs.size();
    char* const newest = _slabs.empty() ? nullptr : static_cast<char*>(_slabs.back());
    auto kept = std::remove_if(_slabs.begin(), _slabs.end(), [&](void* slab) {
        if (static_cast<SlabHeader*>(slab)->used != 0)
            return false;
        if (slab == newest)
            _next = _end = nullptr;
        spare.keep(slab);
        return true;
    });
    _slabs.erase(kept, _slabs.end());
    _emptySlabs = 0;
    return (before - _slabs.size()) * kSlabBytes;
}

void SlabHeap::largeChanged(std::size_t oldSize, std::size_t newSize)
{
    _largeBytes = _largeBytes - oldSize + newSize;
    _largeMost = std::max(_largeMost, _largeBytes);
}

void* SlabHeap::allocate(void* self, void* block, std::size_t oldSize, std::size_t newSize)
{
    SlabHeap* heap = static_cast<SlabHeap*>(self);
    if (!block)
        return newSize == 0 ? nullptr : heap->take(newSize);
    if (newSize == 0) {
        heap->give(block, oldSize);
        return nullptr;
    }
    if (oldSize <= kMaxSmall && newSize <= kMaxSmall && classOf(oldSize) == classOf(newSize))
        return block;
    if (oldSize > kMaxSmall && newSize > kMaxSmall) {
        void* moved = std::realloc(block, newSize);
        if (moved)
            heap->largeChanged(oldSize, newSize);
        return moved;
    }
    void* moved = heap->take(newSize);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(oldSize, newSize));
    heap->give(block, oldSize);
    return moved;
}
