#pragma once

#include <cstddef>

// Memory taken straight from the system with mmap and given straight back with munmap,
// so what is unmapped leaves the process at once: no allocator keeps it, and no thread
// arena holds it for its own thread. Regions are private, anonymous, zero-filled and
// never executable. Any thread may call; nothing here throws.
class PageMapping
{
public:
    PageMapping() = delete;

    // Maps `bytes` (a multiple of the page size) at an address that is a multiple of
    // `alignment` (a power of two, at least the page size): more is mapped and the
    // edges unmapped. Returns nullptr when the system refuses.
    static void* mapAligned(std::size_t bytes, std::size_t alignment) noexcept;
    // Unmaps a region, or part of one, that mapAligned returned.
    static void unmap(void* start, std::size_t bytes) noexcept;
    // Bytes mapped through this class and not unmapped yet, in the whole process: what
    // a test reads to see that a region was given back.
    static std::size_t mappedBytes() noexcept;
};
