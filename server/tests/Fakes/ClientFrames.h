#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/UUID.h>

#include "Fakes/FixedKeySource.h"
#include "Model/Framing.h"
#include "Model/PacketCodec.h"

// The client side of the wire format, for end-to-end tests and load benchmarks that play a
// phone against the real server. Free functions; safe on any thread.
namespace client_frames {

// The whole frame (length prefix included) for `packet`: plain, or encrypted under `key`.
inline ByteVector frameOf(const Packet& packet, const std::string& key = std::string())
{
    FixedKeySource keys(key);
    PacketHolder holder;
    holder.packet = packet;
    holder.encrypted = !key.empty();
    ByteVector payload;
    encodePacket(keys, Poco::UUID::null(), holder, payload);
    framePacket(payload);
    return payload;
}

// Writes `length` as the frame's 4-byte big-endian length prefix (frame holds 4 bytes at least).
inline void setFrameLength(ByteVector& frame, std::uint32_t length)
{
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
}

// The head of a frame that announces `length` bytes of payload and sends `sent` of them
// ('x'): what a peer that stops in the middle of a frame has sent.
inline ByteVector frameHead(std::uint32_t length, std::size_t sent)
{
    ByteVector head(4 + sent, 'x');
    setFrameLength(head, length);
    return head;
}

// The packet of a whole frame (length prefix included), decrypted under `key` if needed.
inline Packet decodeFrame(const ByteVector& frame, const std::string& key = std::string())
{
    FixedKeySource keys(key);
    PacketHolder holder;
    Poco::UUID id;
    decodePacket(keys, id, frame.data() + 4, frame.size() - 4, holder);
    return holder.packet;
}

// Moves the first whole frame of `pending` into `frame`; false while it is incomplete.
inline bool takeFrame(ByteVector& pending, ByteVector& frame)
{
    if (pending.size() < 4)
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
    const std::size_t length = (std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (pending.size() < 4 + length)
        return false;
    const auto end = pending.begin() + static_cast<std::ptrdiff_t>(4 + length);
    frame.assign(pending.begin(), end);
    pending.erase(pending.begin(), end);
    return true;
}

// Lower-case hex SHA-256 of a text, as the login challenge answer uses it.
inline std::string sha256Hex(const std::string& text)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace client_frames
