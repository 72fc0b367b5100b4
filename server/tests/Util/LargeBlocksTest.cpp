#include "Util/LargeBlocks.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "Fakes/ResidentMemory.h"

namespace {

// The blocks the C library has mapped on their own now.
std::size_t mappedBlocks()
{
    return mallinfo2().hblks;
}

// A large block is mapped on its own each time, the first freed or not, and unmapped as
// it is freed; a block below the size comes from the heap.
TEST(LargeBlocks, EveryLargeBlockIsMappedOnItsOwnAndGivenBackWhenFreed)
{
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator is not the C library's";
    mapLargeBlocksAlone();
    const std::size_t before = mappedBlocks();
    for (const std::size_t size : {std::size_t(16) << 20, std::size_t(16) << 20, kLargeBlockBytes, std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        void* block = std::malloc(size);
        ASSERT_NE(nullptr, block);
        std::memset(block, 1, size);
        EXPECT_EQ(before + 1, mappedBlocks());
        std::free(block);
        EXPECT_EQ(before, mappedBlocks());
    }
    void* small = std::malloc(kLargeBlockBytes / 2);
    EXPECT_EQ(before, mappedBlocks());
    std::free(small);
}

}  // namespace
