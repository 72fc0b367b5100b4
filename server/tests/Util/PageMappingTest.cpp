#include "Util/PageMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Whether the page at `address` is mapped: mincore fails with ENOMEM on one that is not.
bool isMapped(const char* address)
{
    unsigned char resident = 0;
    return mincore(const_cast<char*>(address), 1, &resident) == 0 || errno != ENOMEM;
}

// Each region lies on its alignment, is writable and zero-filled, and unmapping it (in
// parts) unmaps and uncounts it.
TEST(PageMapping, MapsOnTheAlignmentAndUnmapsWhatItIsGiven)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const struct { std::size_t bytes, alignment; } cases[] = {
        {page, page}, {64 * 1024, 64 * 1024}, {3 * page, 64 * 1024}, {2 * 1024 * 1024, 1024 * 1024}};
    for (const auto& c : cases) {
        const std::size_t before = PageMapping::mappedBytes();
        char* region = static_cast<char*>(PageMapping::mapAligned(c.bytes, c.alignment));
        ASSERT_NE(nullptr, region) << c.bytes;
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(region) % c.alignment) << c.bytes;
        EXPECT_EQ(before + c.bytes, PageMapping::mappedBytes());
        EXPECT_EQ(0, region[0]);
        EXPECT_EQ(0, region[c.bytes - 1]);
        std::memset(region, 'x', c.bytes);
        PageMapping::unmap(region + c.bytes - page, page);
        EXPECT_FALSE(isMapped(region + c.bytes - page));
        PageMapping::unmap(region, c.bytes - page);
        EXPECT_FALSE(isMapped(region));
        EXPECT_EQ(before, PageMapping::mappedBytes());
    }
    PageMapping::unmap(nullptr, page);  // nothing
}

} // namespace
