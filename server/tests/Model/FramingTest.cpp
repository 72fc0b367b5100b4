#include "Model/Framing.h"

#include <random>

#include <gtest/gtest.h>

namespace {

ByteVector bytes(std::initializer_list<int> values)
{
    ByteVector result;
    for (int v : values)
        result.push_back(static_cast<char>(v));
    return result;
}

ByteVector frameOf(ByteVector payload)
{
    framePacket(payload);
    return payload;
}

void append(ByteVector& to, const ByteVector& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

TEST(Framing, FramePacketPrefixesBigEndianLength)
{
    ByteVector payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i);
    ByteVector frame = frameOf(payload);
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(ByteVector(frame.begin(), frame.begin() + 4), bytes({0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(ByteVector(frame.begin() + 4, frame.end()), payload);

    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(frame, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
    EXPECT_TRUE(frame.empty());

    EXPECT_EQ(frameOf({}), bytes({0, 0, 0, 0}));
}

TEST(Framing, ShortBufferIsLeftUntouched)
{
    for (std::size_t size = 0; size <= 3; ++size) {
        ByteVector buffer(size, '\x7F');
        std::vector<ByteVector> frames;
        EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(buffer, ByteVector(size, '\x7F'));
    }
}

TEST(Framing, EmptyFrameIsAFrame)
{
    ByteVector buffer = bytes({0, 0, 0, 0});
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].empty());
    EXPECT_TRUE(buffer.empty());
}

TEST(Framing, TrailingPartialPrefixStays)
{
    ByteVector buffer = frameOf(bytes({1, 2}));
    append(buffer, frameOf(bytes({3})));
    append(buffer, bytes({0, 0}));
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], bytes({1, 2}));
    EXPECT_EQ(frames[1], bytes({3}));
    EXPECT_EQ(buffer, bytes({0, 0}));
}

TEST(Framing, IncompletePayloadWaitsForTheRest)
{
    ByteVector full = frameOf(bytes({1, 2, 3, 4, 5}));
    ByteVector buffer(full.begin(), full.begin() + 6);
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(buffer, ByteVector(full.begin(), full.begin() + 6));

    buffer.insert(buffer.end(), full.begin() + 6, full.end());
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], bytes({1, 2, 3, 4, 5}));
    EXPECT_TRUE(buffer.empty());
}

// A negative length drops what is buffered and the stream goes on; a length above the
// bound ends it. Either way the frames before it are kept.
TEST(Framing, BadLengthEmptiesBufferAndKeepsEarlierFrames)
{
    struct Case { const char* name; ByteVector prefix; DeframeStatus status; };
    const Case cases[] = {
        {"negative", bytes({0xFF, 0xFF, 0xFF, 0xFF}), DeframeStatus::Discarded},
        {"most negative", bytes({0x80, 0x00, 0x00, 0x00}), DeframeStatus::Discarded},
        {"above bound", bytes({0x01, 0x00, 0x00, 0x01}), DeframeStatus::TooLong},
        {"largest int", bytes({0x7F, 0xFF, 0xFF, 0xFF}), DeframeStatus::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteVector buffer = frameOf(bytes({1, 2, 3, 4, 5}));
        append(buffer, c.prefix);
        append(buffer, frameOf(bytes({9})));
        std::vector<ByteVector> frames;
        EXPECT_EQ(c.status, deframeBuffer(buffer, frames));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], bytes({1, 2, 3, 4, 5}));
        EXPECT_TRUE(buffer.empty());
    }
    // After a discard the next bytes are a new length.
    ByteVector buffer = bytes({0xFF, 0xFF, 0xFF, 0xFE, 7, 7});
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Discarded, deframeBuffer(buffer, frames));
    append(buffer, frameOf(bytes({8})));
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], bytes({8}));
}

TEST(Framing, SmallerLimitForSendersThatHaveNotAuthenticated)
{
    ByteVector buffer = bytes({0x00, 0x01, 0x00, 0x00});  // 64 KiB: allowed
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames, kMaxUnauthenticatedFrameSize));
    EXPECT_EQ(buffer.size(), 4u);
    buffer = bytes({0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(DeframeStatus::TooLong, deframeBuffer(buffer, frames, kMaxUnauthenticatedFrameSize));
    EXPECT_TRUE(buffer.empty());
}

TEST(Framing, LengthAtTheBoundWaits)
{
    ByteVector buffer = bytes({0x01, 0x00, 0x00, 0x00}); // exactly 16 MiB
    ASSERT_EQ(kMaxFrameSize, 0x01000000);
    buffer.resize(1000, 'x');
    std::vector<ByteVector> frames;
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(buffer.size(), 1000u);

    buffer.resize(4 + static_cast<std::size_t>(kMaxFrameSize), 'y');
    EXPECT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), static_cast<std::size_t>(kMaxFrameSize));
    EXPECT_TRUE(buffer.empty());
}

TEST(Framing, RandomChunkingsYieldTheSameFrames)
{
    std::mt19937 random(20240611);
    for (int round = 0; round < 50; ++round) {
        std::vector<ByteVector> sent;
        ByteVector stream;
        const int count = std::uniform_int_distribution<int>(1, 40)(random);
        for (int i = 0; i < count; ++i) {
            // Mostly small payloads, with empty ones and some above one read's 1024 bytes.
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            const std::size_t size = kind == 0 ? 0
                : kind == 1 ? std::uniform_int_distribution<std::size_t>(1025, 5000)(random)
                : std::uniform_int_distribution<std::size_t>(1, 300)(random);
            ByteVector payload(size);
            for (char& b : payload)
                b = static_cast<char>(random());
            sent.push_back(payload);
            append(stream, frameOf(payload));
        }

        ByteVector buffer;
        std::vector<ByteVector> received;
        std::size_t offset = 0;
        while (offset < stream.size()) {
            const std::size_t chunk = std::min<std::size_t>(
                std::uniform_int_distribution<std::size_t>(1, 1024)(random), stream.size() - offset);
            buffer.insert(buffer.end(), stream.begin() + offset, stream.begin() + offset + chunk);
            offset += chunk;
            ASSERT_EQ(DeframeStatus::Intact, deframeBuffer(buffer, received));
        }
        EXPECT_TRUE(buffer.empty());
        ASSERT_EQ(received, sent) << "round " << round;
    }
}

} // namespace
