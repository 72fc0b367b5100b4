#include "Model/BinaryObjectReader.h"

#include <cstdint>
#include <cstring>

#include "Model/Utf8Text.h"

namespace {

// Data read from a stream grows by this much at a time, so that a length announced
// by the input costs memory only as far as the input really holds the bytes.
const std::size_t kStreamDataChunk = 64 * 1024;

// The tag of a member that is a text.
const int kTextTag = 5;

} // namespace

BinaryObjectReader::BinaryObjectReader(const char* data, std::size_t size)
    : _position(data), _end(data + size)
{
}

BinaryObjectReader::BinaryObjectReader(const ByteVector& bytes)
    : BinaryObjectReader(bytes.data(), bytes.size())
{
}

BinaryObjectReader::BinaryObjectReader(std::istream& input) : _stream(&input)
{
}

BinaryObjectReader::~BinaryObjectReader() = default;

int BinaryObjectReader::next()
{
    if (_stream == nullptr && !_ended && _position != _end)
    {
        ++_consumed;
        return _tag = static_cast<unsigned char>(*_position++);
    }
    char tag;
    if (!take(&tag, 1))
        return _tag = 0;
    return _tag = static_cast<unsigned char>(tag);
}

std::string BinaryObjectReader::readName()
{
    return readText();
}

int32_t BinaryObjectReader::readInt()
{
    if (_tag == kTextTag)
    {
        readText();
        _textReadAsNumber = true;
        return 0;
    }
    unsigned char bytes[4];
    if (!take(reinterpret_cast<char*>(bytes), sizeof(bytes)))
        return 0;
    return static_cast<int32_t>((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]));
}

bool BinaryObjectReader::readBool()
{
    char byte;
    if (!take(&byte, 1))
        return false;
    return byte != 0;
}

std::string BinaryObjectReader::readString()
{
    return readText();
}

ByteVector BinaryObjectReader::readData()
{
    const int32_t length = readInt();
    if (length <= 0)
    {
        if (length < 0)
            endData();
        return ByteVector();
    }
    const std::size_t size = static_cast<std::size_t>(length);
    if (_stream == nullptr)
    {
        if (_ended || static_cast<std::size_t>(_end - _position) < size)
        {
            endData();
            return ByteVector();
        }
        ByteVector data(_position, _position + size);
        _position += size;
        _consumed += size;
        return data;
    }
    ByteVector data;
    std::size_t left = size;
    while (left > 0)
    {
        const std::size_t chunk = left < kStreamDataChunk ? left : kStreamDataChunk;
        const std::size_t filled = data.size();
        data.resize(filled + chunk);
        if (!take(data.data() + filled, chunk))
            return ByteVector();
        left -= chunk;
    }
    return data;
}

char BinaryObjectReader::readByte()
{
    if (_stream == nullptr && !_ended && _position != _end)
    {
        ++_consumed;
        return *_position++;
    }
    char byte;
    if (!take(&byte, 1))
        return 0;
    return byte;
}

double BinaryObjectReader::readDouble()
{
    unsigned char bytes[8];
    if (!take(reinterpret_cast<char*>(bytes), sizeof(bytes)))
        return 0.0;
    uint64_t bits = 0;
    for (unsigned char byte : bytes)
        bits = (bits << 8) | byte;
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

bool BinaryObjectReader::enter(std::size_t size)
{
    if (_ended)
        return false;
    if (!_account.enter(size, _consumed))
    {
        endData();
        return false;
    }
    return true;
}

void BinaryObjectReader::leave()
{
    _account.leave();
}

bool BinaryObjectReader::charge(std::size_t size)
{
    if (_ended)
        return false;
    if (!_account.charge(size, _consumed))
    {
        endData();
        return false;
    }
    return true;
}

void BinaryObjectReader::release(std::size_t size)
{
    _account.release(size);
}

void BinaryObjectReader::setLimits(const DecodeLimits& limits)
{
    _account.setLimits(limits);
}

bool BinaryObjectReader::limitReached() const
{
    return _account.limitReached();
}

bool BinaryObjectReader::take(char* out, std::size_t n)
{
    if (_ended)
        return false;
    if (_stream == nullptr)
    {
        if (static_cast<std::size_t>(_end - _position) < n)
        {
            endData();
            return false;
        }
        std::memcpy(out, _position, n);
        _position += n;
    }
    else
    {
        _stream->read(out, static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(_stream->gcount()) != n)
        {
            endData();
            return false;
        }
    }
    _consumed += n;
    return true;
}

// A text runs to the next 0x00; one that the end of the input cuts short is the text
// read so far.
std::string BinaryObjectReader::readText()
{
    if (_ended)
        return std::string();
    if (_stream == nullptr)
        return readTextInMemory();
    std::string text;
    std::getline(*_stream, text, '\0');
    // The free getline leaves gcount() alone: the bytes taken are the text and its
    // terminator, unless the input ended first.
    const bool ended = !*_stream || _stream->eof();
    _consumed += text.size() + (ended ? 0 : 1);
    if (ended)
        endData();
    return sanitizeUtf8(std::move(text));
}

// Nearly every text of a packet is short and plain ASCII: one pass, eight bytes at a
// time, finds its end and tells whether any byte needs the UTF-8 check, and the text is
// copied once.
std::string BinaryObjectReader::readTextInMemory()
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const char* const start = _position;
    const char* p = start;
    uint64_t bits = 0;
    while (_end - p >= 8)
    {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        if (((word - kOnes) & ~word & kHighBits) != 0)
            break; // the word holds the terminator
        bits |= word;
        p += 8;
    }
    while (p != _end && *p != 0)
        bits |= static_cast<unsigned char>(*p++);
    const std::size_t length = static_cast<std::size_t>(p - start);
    if (p == _end)
    {
        _position = _end;
        _consumed += length;
        endData();
    }
    else
    {
        _position = p + 1;
        _consumed += length + 1;
    }
    if ((bits & kHighBits) != 0)
        return sanitizeUtf8(std::string(start, length));
    return std::string(start, length);
}

void BinaryObjectReader::endData()
{
    _ended = true;
}
