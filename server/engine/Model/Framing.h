#pragma once

#include <cstdint>
#include <vector>

#include "Util/ByteVector.h"

// Largest payload a frame may announce. A longer length is taken as a corrupt stream:
// without a bound one client could make the server buffer up to 2 GiB.
constexpr int32_t kMaxFrameSize = 16 * 1024 * 1024;

// Largest payload a stream transport takes from a sender that has not authenticated:
// handshake and authentication packets are a few hundred bytes.
constexpr int32_t kMaxUnauthenticatedFrameSize = 64 * 1024;

// The length a frame announces in its first 4 bytes (big-endian, signed as sent: a
// negative one is the sender's fault). `p` must point at 4 readable bytes.
inline int32_t readFrameLength(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]));
}

// Turns one encoded payload into one frame in place: the 4-byte big-endian length of the
// payload, then the payload. Throws Poco::RangeException for a payload that a 32-bit
// signed length cannot describe.
void framePacket(ByteVector& payload);

// What deframeBuffer met.
enum class DeframeStatus
{
    Intact,     // every complete frame was cut; a partial one may wait in the buffer
    Discarded,  // a negative length: the buffer was emptied, the stream goes on with the
                // next bytes as a new length
    TooLong     // a length above kMaxFrameSize: the buffer was emptied; close the sender
};

// Cuts every complete frame from the start of a receive buffer, appends each payload to
// frames in order and removes the consumed bytes; a trailing partial frame stays in the
// buffer. A negative length or one above `maxFrameSize` (at most kMaxFrameSize; a sender
// that has not authenticated gets less) empties the whole buffer (frames found before it
// stay appended) and says so. Never throws for bad input; logs nothing.
DeframeStatus deframeBuffer(ByteVector& buffer, std::vector<ByteVector>& frames,
                            int32_t maxFrameSize = kMaxFrameSize);
