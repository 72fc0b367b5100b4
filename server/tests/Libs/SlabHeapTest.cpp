#include "Libs/SlabHeap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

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

} // namespace
