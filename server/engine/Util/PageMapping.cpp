#include "Util/PageMapping.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::size_t> mapped{0};

} // namespace

void* PageMapping::mapAligned(std::size_t bytes, std::size_t alignment) noexcept
{
    // The kernel places a mapping on a page, not on a larger alignment: map one
    // alignment more and cut off what lies before the first aligned address and after
    // the region.
    const std::size_t span = bytes + alignment;
    if (span < bytes)
        return nullptr;
    void* region = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return nullptr;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t start = (base + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
    const std::size_t head = start - base;
    if (head != 0)
        ::munmap(region, head);
    const std::size_t tail = span - head - bytes;
    if (tail != 0)
        ::munmap(reinterpret_cast<void*>(start + bytes), tail);
    mapped.fetch_add(bytes, std::memory_order_relaxed);
    return reinterpret_cast<void*>(start);
}

void PageMapping::unmap(void* start, std::size_t bytes) noexcept
{
    if (!start || bytes == 0)
        return;
    ::munmap(start, bytes);
    mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t PageMapping::mappedBytes() noexcept
{
    return mapped.load(std::memory_order_relaxed);
}
