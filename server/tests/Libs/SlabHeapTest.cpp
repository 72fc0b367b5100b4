#include "Libs/SlabHeap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "Libs/ScriptGuard.h"
#include "Util/PageMapping.h"

namespace {

void* grow(SlabHeap& heap, void* block, std::size_t oldSize, std::size_t newSize)
{
    return SlabHeap::allocate(&heap, block, oldSize, newSize);
}

// Every resize across the small sizes, the boundary and the large ones keeps the
// bytes it should, and blocks alive at once never overlap.
TEST(SlabHeap, ResizesKeepTheirBytesAndLiveBlocksNeverOverlap)
{
    SlabHeap heap;
    const std::size_t sizes[] = {1, 15, 16, 17, 100, 511, 512, 513, 4096, 200000, 24, 512, 8};
    void* block = nullptr;
    std::size_t size = 0;
    for (std::size_t next : sizes) {
        void* resized = grow(heap, block, size, next);
        ASSERT_NE(nullptr, resized);
        for (std::size_t i = 0; i < std::min(size, next); ++i)
            ASSERT_EQ(static_cast<char>(i * 7), static_cast<char*>(resized)[i]) << size << " -> " << next;
        for (std::size_t i = 0; i < next; ++i) static_cast<char*>(resized)[i] = static_cast<char>(i * 7);
        block = resized;
        size = next;
    }
    EXPECT_EQ(nullptr, grow(heap, block, size, 0));

    // Many live blocks of mixed sizes (more than one slab), each filled with its own
    // byte, then freed in part and taken again: every block still holds its byte.
    std::vector<std::pair<char*, std::size_t>> live;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t bytes = 8 + static_cast<std::size_t>(i * 37) % 700;
        char* p = static_cast<char*>(grow(heap, nullptr, 0, bytes));
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % 8);
        std::memset(p, static_cast<char>(i), bytes);
        live.emplace_back(p, bytes);
    }
    for (std::size_t i = 0; i < live.size(); i += 2) grow(heap, live[i].first, live[i].second, 0);
    for (std::size_t i = 0; i < live.size(); i += 2) {
        live[i].first = static_cast<char*>(grow(heap, nullptr, 0, live[i].second));
        std::memset(live[i].first, static_cast<char>(i), live[i].second);
    }
    for (std::size_t i = 0; i < live.size(); ++i)
        for (std::size_t b = 0; b < live[i].second; ++b)
            ASSERT_EQ(static_cast<char>(i), live[i].first[b]) << i;
    for (auto& entry : live) grow(heap, entry.first, entry.second, 0);
}

TEST(SlabHeap, CarriesALuaStateThroughWorkAndClose)
{
    SlabHeap heap;
    lua_State* state = lua_newstate(SlabHeap::allocate, &heap);
    ASSERT_NE(nullptr, state);
    luaL_openlibs(state);
    const char* script = "local t = {} for i = 1, 20000 do t[i] = string.rep('x', i % 600) .. i end "
                         "local n = 0 for _, v in ipairs(t) do n = n + #v end collectgarbage() return n";
    ASSERT_EQ(0, luaL_dostring(state, script)) << lua_tostring(state, -1);
    EXPECT_GT(lua_tonumber(state, -1), 5e6);
    lua_close(state);
}

// Blocks of many sizes, each size freed before the next is taken: trim gives back the
// slabs without a block in use and keeps the others (and their blocks) whole.
TEST(SlabHeap, TrimGivesBackTheSlabsWithoutABlockInUse)
{
    SlabHeap heap;
    char* kept = static_cast<char*>(grow(heap, nullptr, 0, 40));
    std::memset(kept, 'k', 40);
    for (std::size_t size = 16; size <= SlabHeap::kMaxSmall; size += 16) {
        std::vector<void*> blocks;
        for (std::size_t bytes = 0; bytes < 256 * 1024; bytes += size) blocks.push_back(grow(heap, nullptr, 0, size));
        EXPECT_EQ(0u, heap.growth(0, size));  // the newest slab still has room, or a free block
        for (void* block : blocks) grow(heap, block, size, 0);
    }
    void* large = grow(heap, nullptr, 0, 100000);
    const std::size_t held = heap.held();
    EXPECT_GT(held, 4 * SlabHeap::kSlabBytes + 100000);
    EXPECT_EQ(held - SlabHeap::kSlabBytes - 100000, heap.trim());
    EXPECT_EQ(SlabHeap::kSlabBytes + 100000, heap.held());
    EXPECT_EQ(std::string(40, 'k'), std::string(kept, 40));
    EXPECT_EQ(0u, heap.trim());

    // The free lists hold no block of a slab given back: what comes next is usable.
    std::vector<std::pair<char*, std::size_t>> live;
    for (int i = 0; i < 5000; ++i) {
        const std::size_t bytes = 16 + static_cast<std::size_t>(i * 53) % 490;
        live.emplace_back(static_cast<char*>(grow(heap, nullptr, 0, bytes)), bytes);
        std::memset(live.back().first, static_cast<char>(i), bytes);
    }
    for (std::size_t i = 0; i < live.size(); ++i)
        ASSERT_EQ(std::string(live[i].second, static_cast<char>(i)), std::string(live[i].first, live[i].second));
    for (auto& entry : live) grow(heap, entry.first, entry.second, 0);
    grow(heap, large, 100000, 0);
    grow(heap, kept, 40, 0);
    heap.trim();
    EXPECT_EQ(0u, heap.held());
}

// Whether the page at `address` is mapped in this process: mincore fails with ENOMEM
// on a page that is not.
bool isMapped(const void* address)
{
    unsigned char resident = 0;
    const long page = sysconf(_SC_PAGESIZE);
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    return mincore(start, static_cast<std::size_t>(page), &resident) == 0 || errno != ENOMEM;
}

// Runs `body` on a thread of its own, whose spare slabs start empty and go when it ends.
template <typename Body>
void onFreshThread(Body body)
{
    std::thread(body).join();
}

constexpr std::size_t kKeptBytes = SlabHeap::kKeptSlabs * SlabHeap::kSlabBytes;

// Slabs come from the system and go back to it: trim unmaps every empty slab but the
// thread's few kept ones (and a new heap of the thread takes those first), the heap's
// end keeps no more, and the thread's end unmaps those.
TEST(SlabHeap, SlabsGivenBackAreUnmappedButTheThreadsFew)
{
    const std::size_t before = PageMapping::mappedBytes();
    onFreshThread([&] {
        std::vector<void*> blocks;
        std::set<const void*> slabs;
        {
            SlabHeap heap;
            for (std::size_t bytes = 0; bytes < 8 * 1024 * 1024; bytes += 256) {
                blocks.push_back(grow(heap, nullptr, 0, 256));
                slabs.insert(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(blocks.back()) &
                                                           ~(SlabHeap::kSlabBytes - 1)));
            }
            EXPECT_EQ(heap.held(), PageMapping::mappedBytes() - before);
            for (void* block : blocks) grow(heap, block, 256, 0);
            EXPECT_EQ(slabs.size() * SlabHeap::kSlabBytes, heap.trim());
            EXPECT_EQ(0u, heap.held());
            EXPECT_EQ(kKeptBytes, PageMapping::mappedBytes() - before);
            std::size_t stillMapped = 0;
            for (const void* slab : slabs) stillMapped += isMapped(slab) ? 1 : 0;
            EXPECT_EQ(SlabHeap::kKeptSlabs, stillMapped);

            // The kept slabs serve the next blocks before anything is mapped.
            void* next = grow(heap, nullptr, 0, 100);
            EXPECT_EQ(1u, slabs.count(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(next) &
                                                                    ~(SlabHeap::kSlabBytes - 1))));
            EXPECT_EQ(kKeptBytes, PageMapping::mappedBytes() - before);
            grow(heap, next, 100, 0);
        }
        EXPECT_EQ(kKeptBytes, PageMapping::mappedBytes() - before);
        SlabHeap second;
        for (int i = 0; i < 40000; ++i) grow(second, nullptr, 0, 48);  // 30 slabs, freed with the heap
    });
    EXPECT_EQ(before, PageMapping::mappedBytes());
}

// The tester's sweep: 2 MiB of blocks of each size from 8 to 480 in steps of 8, freed
// before the next size. Without a trim the heap holds about twice what is in use, not
// the sum over the sizes (60 MiB), and what remains after all is freed is the slabs
// the thread keeps.
TEST(SlabHeap, AHeapGoingFromSizeToSizeGivesBackItsEmptySlabsByItself)
{
    onFreshThread([] {
        SlabHeap heap;
        const std::size_t before = PageMapping::mappedBytes();
        std::size_t most = 0;
        for (std::size_t size = 8; size <= 480; size += 8) {
            std::vector<void*> blocks;
            for (std::size_t bytes = 0; bytes < 2 * 1024 * 1024; bytes += size) blocks.push_back(grow(heap, nullptr, 0, size));
            most = std::max(most, heap.held());
            EXPECT_EQ(heap.held(), PageMapping::mappedBytes() - before);
            for (void* block : blocks) grow(heap, block, size, 0);
        }
        EXPECT_LE(most, std::size_t(5) << 20);
        heap.trim();
        EXPECT_EQ(0u, heap.held());
    });
}

// Bytes malloc has handed out and not had back, and the bytes mapped for slabs: what
// the process holds for a heap.
std::size_t heapBytesInUse()
{
    return mallinfo2().uordblks + PageMapping::mappedBytes();
}

std::size_t peakInUse = 0;

int samplePeak(lua_State*)
{
    peakInUse = std::max(peakInUse, heapBytesInUse());
    return 0;
}

// A guarded state on the slab heap goes through small and large block sizes, 2 MiB of
// each in use at a time under an 8 MiB cap: the script completes, what the process
// holds for it stays within the cap and the thread's kept slabs at every step, and
// when the state closes the slabs beyond those are unmapped.
TEST(SlabHeap, AGuardedStateGoingThroughManySizesHoldsWithinItsCap)
{
    ScriptLimits limits;
    limits.memoryBytes = 8u << 20;
    onFreshThread([&] {
        const std::size_t before = heapBytesInUse();
        const std::size_t mappedBefore = PageMapping::mappedBytes();
        peakInUse = before;
        {
            ScriptGuard guard(limits);
            lua_State* state = guard.newState(ScriptGuard::Heap::Malloc);
            ASSERT_NE(nullptr, state);
            luaL_openlibs(state);
            lua_register(state, "sample", samplePeak);
            const char* script = "for _, size in ipairs({8, 24, 40, 72, 136, 264, 480, 496, 520, 1000, 4000, 16, 300}) do\n"
                                 "  local t, base = {}, string.rep('x', size - 8)\n"
                                 "  for i = 1, math.floor(2 * 1048576 / (size + 32)) do\n"
                                 "    t[i] = base .. string.format('%08d', i)\n"
                                 "    if i % 4096 == 0 then sample() end\n"
                                 "  end\n"
                                 "  sample() t = nil collectgarbage() sample()\n"
                                 "end";
            ASSERT_EQ(0, luaL_loadstring(state, script));
            EXPECT_EQ(0, ScriptGuard::call(state, 0, 0)) << lua_tostring(state, -1);
            ScriptGuard::close(state);
        }
        EXPECT_LT(peakInUse - before, limits.memoryBytes + kKeptBytes + (std::size_t(1) << 20));
        EXPECT_LE(PageMapping::mappedBytes(), mappedBefore + kKeptBytes);
    });
}

} // namespace
