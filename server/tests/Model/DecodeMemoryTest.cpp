// What a decode of outside input really takes from the heap. This file replaces the
// global allocation functions of the model tests: every block is counted while a
// measure runs on the measuring thread.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "Fakes/FixedKeySource.h"
#include "Model/BinaryObjectReader.h"
#include "Model/DecodeLimits.h"
#include "Model/PacketCodec.h"
#include "Model/Records.h"
#include "ModelTestSupport.h"

namespace {

thread_local bool tCounting = false;
thread_local long long tLive = 0;
thread_local long long tPeak = 0;
thread_local std::size_t tBlocks = 0;

void* countedAllocate(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (tCounting)
    {
        tLive += static_cast<long long>(malloc_usable_size(block));
        tPeak = std::max(tPeak, tLive);
        ++tBlocks;
    }
    return block;
}

void countedFree(void* block)
{
    if (block == nullptr)
        return;
    if (tCounting)
        tLive -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

// The peak of live heap bytes (as the allocator hands them out) that `work` adds
// on this thread, and the blocks it asked for.
template <typename Work>
std::pair<std::size_t, std::size_t> heapPeakOf(Work work)
{
    tLive = tPeak = 0;
    tBlocks = 0;
    tCounting = true;
    work();
    tCounting = false;
    return {static_cast<std::size_t>(tPeak), tBlocks};
}

} // namespace

void* operator new(std::size_t size)
{
    return countedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return countedAllocate(size);
}
void operator delete(void* block) noexcept
{
    countedFree(block);
}
void operator delete[](void* block) noexcept
{
    countedFree(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    countedFree(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    countedFree(block);
}

namespace {

using namespace model_test;

// A plain payload (mode 0) whose packet holds a Layout of `count` empty Controls:
// three input bytes per Control of some 640 bytes.
ByteVector paddedEmptyControls(std::size_t count)
{
    ByteVector bytes{0};
    const ByteVector root = manyEmptyControls(count);
    bytes.insert(bytes.end(), root.begin(), root.end());
    return bytes;
}

// The build bound holds for the heap itself: a list's spare capacity and the old
// buffer it keeps while growing count too. Charged by element alone, this payload
// took about twice the bound at its peak, in one block larger than the bound.
TEST(DecodeMemory, HeapPeakOfALargePayloadStaysWithinTheBuildBound)
{
    const ByteVector payload = paddedEmptyControls(4 * 1024 * 1024 / 3);
    const DecodeLimits limits;
    const std::size_t bound = limits.buildFloor + limits.buildPerInputByte * payload.size();
    FixedKeySource keys("");
    std::size_t controls = 0;
    const auto [peak, blocks] = heapPeakOf([&] {
        PacketHolder holder;
        Poco::UUID id;
        decodePacket(keys, id, payload.data(), payload.size(), holder);
        controls = holder.packet.getLayout().getControls().size();
    });
    EXPECT_LE(peak, bound);
    // The list stops where the input read so far no longer backs its next step.
    EXPECT_GT(controls * sizeof(Control), limits.buildFloor / 3);
    RecordProperty("heap_peak_bytes", std::to_string(peak));
    EXPECT_LT(blocks, 200u);  // the list grows in steps, not per element
}

} // namespace
