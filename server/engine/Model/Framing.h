#pragma once

#include <cstdint>
#include <vector>

#include "Util/ByteVector.h"

// Largest payload a frame may announce. A longer length is taken as a corrupt stream:
// without a bound one client could make the server buffer up to 2 GiB.
constexpr int32_t kMaxFrameSize = 16 * 1024 * 1024;

// Turns one encoded payload into one frame in place: the 4-byte big-endian length of the
// payload, then the payload. Throws Poco::RangeException for a payload that a 32-bit
// signed length cannot describe.
void framePacket(ByteVector& payload);

// Cuts every complete frame from the start of a receive buffer, appends each payload to
// frames in order and removes the consumed bytes; a trailing partial frame stays in the
// buffer. Returns false when the stream is corrupt (a negative length, or one above
// kMaxFrameSize): the whole buffer is then emptied, frames found before it stay appended,
// and the caller should close the sender. Never throws for bad input; logs nothing.
bool deframeBuffer(ByteVector& buffer, std::vector<ByteVector>& frames);
