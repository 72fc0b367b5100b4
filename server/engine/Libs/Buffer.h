#pragma once

#include <cstdint>
#include <string>

#include <Poco/TextEncoding.h>

#include "Libs/ScriptMemory.h"

// The byte store behind a Lua "Buffer": writes append at the end, reads consume from
// a read position that only moves forward. A read that needs more bytes than are
// available puts the buffer into its failed state, which nothing leaves: from then on
// reads consume nothing, writes append nothing, and the position reads as 2^64 - 1.
// Multi-byte values use the buffer's byte order; length-prefixed strings and lines
// are converted between UTF-8 and the buffer's text encoding. Not copyable; used on
// the thread that runs its Lua state. The content's memory is charged to `charge` as it
// grows: a write that the charge refuses throws MemoryRefused and writes nothing.
class Buffer
{
public:
    enum class ByteOrder
    {
        Native = 1,
        BigEndian = 2,
        LittleEndian = 3
    };

    // Most zero bytes a read past the end pads its result with; a larger count is
    // refused (Poco::RangeException) instead of allocating what was never written.
    static constexpr uint64_t kMaxReadPadding = 1 << 20;

    // "be", "network" (big-endian), "le", "native", compared without regard to case;
    // throws Poco::NotFoundException (the name as message) for any other name.
    static ByteOrder byteOrderNamed(const std::string& name);

    // An empty buffer. An encoding the registry does not know gives UTF-8.
    Buffer(const std::string& encodingName, ByteOrder order, MemoryCharge charge = MemoryCharge());
    Buffer(const Poco::TextEncoding::Ptr& encoding, ByteOrder order, MemoryCharge charge = MemoryCharge());
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    ByteOrder byteOrder() const { return _order; }
    const Poco::TextEncoding::Ptr& encoding() const { return _encoding; }
    const std::string& content() const { return _content; }
    bool failed() const { return _failed; }
    uint64_t length() const { return _content.size(); }
    // 2^64 - 1 once failed.
    uint64_t position() const;
    // length - position modulo 2^64 (length + 1 once failed).
    uint64_t available() const { return length() - position(); }

    void write(const char* data, std::size_t size);
    // The value's low `width` bytes (1, 2, 4 or 8) in the byte order.
    void writeInteger(uint64_t value, int width);
    void writeFloat(float value);
    void writeDouble(double value);
    // The content of `source` (which may be this buffer).
    void append(const Buffer& source);
    // The UTF-8 text in the buffer's encoding, after its byte length as unsigned LEB128.
    // Throws Poco::RangeException for a converted text past 4 GiB, which the length
    // cannot hold. The converted text is written in place: no copy of it is made.
    void writeString(const char* utf8, std::size_t size);
    // The UTF-8 text in the buffer's encoding, then a line feed.
    void writeLine(const char* utf8, std::size_t size);

    // `count` bytes from the position; past the end the missing bytes are zero and the
    // buffer fails. Throws Poco::RangeException when that would pad more than
    // kMaxReadPadding bytes (nothing is consumed then).
    std::string read(uint64_t count);
    // `width` bytes in the byte order as an unsigned value; missing bytes read as zero.
    uint64_t readInteger(int width);
    float readFloat();
    double readDouble();
    // A length-prefixed string converted to UTF-8: only the bytes that are there are
    // read, whatever the prefix claims; a prefix or text cut short fails the buffer.
    std::string readString();
    // The next complete line without its line feed (up to its first zero byte); false,
    // consuming nothing, when no line feed follows the position or the buffer failed.
    bool readLine(std::string& line);

private:
    // Consumes up to `size` bytes into `out`; fails the buffer and zero-fills the rest
    // when fewer are available.
    void take(char* out, std::size_t size);

    ByteOrder _order;
    Poco::TextEncoding::Ptr _encoding;
    std::string _content;
    MemoryCharge _charge;  // the content's capacity
    std::size_t _position = 0;
    bool _failed = false;
};
