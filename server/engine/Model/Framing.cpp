#include "Model/Framing.h"

#include <limits>

#include <Poco/Exception.h>

namespace {

constexpr std::size_t kPrefixSize = 4;

} // namespace

void framePacket(ByteVector& payload)
{
    const std::size_t size = payload.size();
    if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw Poco::RangeException("payload too large for a frame");
    const char prefix[kPrefixSize] = {
        static_cast<char>((size >> 24) & 0xFF), static_cast<char>((size >> 16) & 0xFF),
        static_cast<char>((size >> 8) & 0xFF), static_cast<char>(size & 0xFF)};
    payload.insert(payload.begin(), prefix, prefix + kPrefixSize);
}

DeframeStatus deframeBuffer(ByteVector& buffer, std::vector<ByteVector>& frames, int32_t maxFrameSize)
{
    if (maxFrameSize > kMaxFrameSize)
        maxFrameSize = kMaxFrameSize;
    const std::size_t total = buffer.size();
    std::size_t consumed = 0;
    while (total - consumed >= kPrefixSize) {
        const int32_t length = readFrameLength(buffer.data() + consumed);
        if (length < 0 || length > maxFrameSize) {
            buffer.clear();
            return length < 0 ? DeframeStatus::Discarded : DeframeStatus::TooLong;
        }
        const std::size_t payloadSize = static_cast<std::size_t>(length);
        if (payloadSize > total - consumed - kPrefixSize)
            break;
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(consumed + kPrefixSize);
        frames.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(payloadSize));
        consumed += kPrefixSize + payloadSize;
    }
    // Compact once, so many small frames in one read cost one move.
    if (consumed == total)
        buffer.clear();
    else if (consumed > 0)
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    return DeframeStatus::Intact;
}
