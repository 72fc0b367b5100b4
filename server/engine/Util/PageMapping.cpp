#include "Util/PageMapping.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

// LeakSanitizer's, which a sanitized build links and any other leaves null.
extern "C" void __lsan_register_root_region(const void* start, std::size_t size) __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void* start, std::size_t size) __attribute__((weak));

namespace {

std::atomic<std::size_t> mapped{0};

// The leak check scans the heap, the stacks and the globals, not mappings of our own:
// what only a mapped region points to (a Lua state's large blocks, a socket a script
// holds) would read as lost. Each mapped region is a root region of the check while it
// lives; the parts of one unmapped in parts are registered anew. Only where the checker
// is linked in.
class LeakCheckRoots
{
public:
    static void add(std::uintptr_t start, std::size_t bytes)
    {
        if (!__lsan_register_root_region || bytes == 0)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        __lsan_register_root_region(reinterpret_cast<const void*>(start), bytes);
        regions()[start] = bytes;
    }

    static void remove(std::uintptr_t start, std::size_t bytes)
    {
        if (!__lsan_unregister_root_region || bytes == 0)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        auto& all = regions();
        auto it = all.upper_bound(start);
        if (it == all.begin())
            return;
        --it;
        const std::uintptr_t regionStart = it->first;
        const std::size_t regionBytes = it->second;
        if (start + bytes > regionStart + regionBytes)
            return;
        __lsan_unregister_root_region(reinterpret_cast<const void*>(regionStart), regionBytes);
        all.erase(it);
        if (start > regionStart) {
            __lsan_register_root_region(reinterpret_cast<const void*>(regionStart), start - regionStart);
            all[regionStart] = start - regionStart;
        }
        const std::uintptr_t end = start + bytes;
        const std::uintptr_t regionEnd = regionStart + regionBytes;
        if (end < regionEnd) {
            __lsan_register_root_region(reinterpret_cast<const void*>(end), regionEnd - end);
            all[end] = regionEnd - end;
        }
    }

private:
    // Never destroyed: a thread's kept slabs may be unmapped after the statics are gone.
    static std::mutex& mutex()
    {
        static std::mutex* instance = new std::mutex;
        return *instance;
    }
    static std::map<std::uintptr_t, std::size_t>& regions()
    {
        static auto* instance = new std::map<std::uintptr_t, std::size_t>;
        return *instance;
    }
};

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
    LeakCheckRoots::add(start, bytes);
    return reinterpret_cast<void*>(start);
}

void PageMapping::unmap(void* start, std::size_t bytes) noexcept
{
    if (!start || bytes == 0)
        return;
    LeakCheckRoots::remove(reinterpret_cast<std::uintptr_t>(start), bytes);
    ::munmap(start, bytes);
    mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t PageMapping::mappedBytes() noexcept
{
    return mapped.load(std::memory_order_relaxed);
}
