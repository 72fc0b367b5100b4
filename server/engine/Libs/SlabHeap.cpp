#include "Libs/SlabHeap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

std::size_t classOf(std::size_t size)
{
    return (size + SlabHeap::kGranule - 1) / SlabHeap::kGranule;
}

// Slabs of heaps gone, kept for the next heap of the thread: freeing them would let
// malloc hand the pages back, and the next pre-load would fault them in again.
struct SpareSlabs
{
    std::vector<void*> slabs;
    ~SpareSlabs()
    {
        for (void* slab : slabs)
            std::free(slab);
    }
};

thread_local SpareSlabs spare;

} // namespace

SlabHeap::~SlabHeap()
{
    for (void* slab : _slabs) {
        if (spare.slabs.size() < kKeptSlabs)
            spare.slabs.push_back(slab);
        else
            std::free(slab);
    }
}

void* SlabHeap::take(std::size_t size)
{
    if (size > kMaxSmall)
        return std::malloc(size);
    const std::size_t sizeClass = classOf(size);
    if (FreeBlock* block = _free[sizeClass]) {
        _free[sizeClass] = block->next;
        return block;
    }
    const std::size_t bytes = sizeClass * kGranule;
    if (static_cast<std::size_t>(_end - _next) < bytes) {
        // The rest of the old slab is left unused: it is smaller than this block.
        void* slab = nullptr;
        if (!spare.slabs.empty()) {
            slab = spare.slabs.back();
            spare.slabs.pop_back();
        } else if (!(slab = std::malloc(kSlabBytes))) {
            return nullptr;
        }
        _slabs.push_back(slab);
        _next = static_cast<char*>(slab);
        _end = _next + kSlabBytes;
    }
    void* block = _next;
    _next += bytes;
    return block;
}

void SlabHeap::give(void* block, std::size_t size)
{
    if (size > kMaxSmall) {
        std::free(block);
        return;
    }
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    const std::size_t sizeClass = classOf(size);
    freed->next = _free[sizeClass];
    _free[sizeClass] = freed;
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
    if (oldSize > kMaxSmall && newSize > kMaxSmall)
        return std::realloc(block, newSize);
    void* moved = heap->take(newSize);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(oldSize, newSize));
    heap->give(block, oldSize);
    return moved;
}
