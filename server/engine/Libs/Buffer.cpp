#include "Libs/Buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Platform.h>
#include <Poco/UTF8Encoding.h>

#include "Libs/TextRecoder.h"
#include "Util/StringUtils.h"

namespace {

Poco::TextEncoding& utf8Encoding()
{
    static Poco::UTF8Encoding encoding;
    return encoding;
}

bool isBigEndian(Buffer::ByteOrder order)
{
    if (order == Buffer::ByteOrder::Native) {
#if defined(POCO_ARCH_BIG_ENDIAN)
        return true;
#else
        return false;
#endif
    }
    return order == Buffer::ByteOrder::BigEndian;
}

Poco::TextEncoding::Ptr encodingNamed(const std::string& name)
{
    Poco::TextEncoding::Ptr encoding = Poco::TextEncoding::find(name);
    return encoding.isNull() ? Poco::TextEncoding::find("utf8") : encoding;
}

} // namespace

Buffer::ByteOrder Buffer::byteOrderNamed(const std::string& name)
{
    if (iequals(name, "be")) return ByteOrder::BigEndian;
    if (iequals(name, "le")) return ByteOrder::LittleEndian;
    if (iequals(name, "network")) return ByteOrder::BigEndian;
    if (iequals(name, "native")) return ByteOrder::Native;
    throw Poco::NotFoundException(name);
}

Buffer::Buffer(const std::string& encodingName, ByteOrder order, MemoryCharge charge)
    : Buffer(encodingNamed(encodingName), order, std::move(charge))
{
}

Buffer::Buffer(const Poco::TextEncoding::Ptr& encoding, ByteOrder order, MemoryCharge charge)
    : _order(order), _encoding(encoding), _charge(std::move(charge))
{
}

uint64_t Buffer::position() const
{
    return _failed ? ~uint64_t(0) : _position;
}

void Buffer::write(const char* data, std::size_t size)
{
    if (!_failed) appendCharged(_content, _charge, data, size);
}

void Buffer::writeInteger(uint64_t value, int width)
{
    char bytes[8];
    for (int i = 0; i < width; ++i) {
        const int shift = isBigEndian(_order) ? (width - 1 - i) * 8 : i * 8;
        bytes[i] = static_cast<char>((value >> shift) & 0xFF);
    }
    write(bytes, static_cast<std::size_t>(width));
}

void Buffer::writeFloat(float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    writeInteger(bits, 4);
}

void Buffer::writeDouble(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    writeInteger(bits, 8);
}

void Buffer::append(const Buffer& source)
{
    if (_failed) return;
    const std::size_t size = source._content.size();
    reserveCharged(_content, _charge, size);
    // Read after the room is made: the source may be this buffer, whose bytes just moved.
    _content.append(source._content.data(), size);
}

void Buffer::writeString(const char* utf8, std::size_t size)
{
    if (_failed) return;
    const TextRecoder recoder(utf8Encoding(), *_encoding);
    const std::size_t converted = recoder.convertedSize(utf8, size);
    // The prefix holds 32 bits: a longer text would be written with a wrong length.
    if (converted > 0xFFFFFFFFu) throw Poco::RangeException("string longer than 4 GiB");
    auto length = static_cast<uint32_t>(converted);
    char prefix[5];
    std::size_t prefixSize = 0;
    do {
        const auto group = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        prefix[prefixSize++] = static_cast<char>(length ? group | 0x80 : group);
    } while (length);
    // Room for both first, the converted text written straight into it: a refusal
    // between them would leave half a string, and a copy would weigh as much again.
    reserveCharged(_content, _charge, prefixSize + converted);
    _content.append(prefix, prefixSize);
    recoder.append(utf8, size, _content);
}

void Buffer::writeLine(const char* utf8, std::size_t size)
{
    if (_failed) return;
    const TextRecoder recoder(utf8Encoding(), *_encoding);
    reserveCharged(_content, _charge, recoder.convertedSize(utf8, size) + 1);
    recoder.append(utf8, size, _content);
    _content += '\n';
}

void Buffer::take(char* out, std::size_t size)
{
    const std::size_t present = _failed ? 0 : std::min<std::size_t>(size, _content.size() - _position);
    std::memcpy(out, _content.data() + _position, present);
    std::memset(out + present, 0, size - present);
    if (present < size)
        _failed = true;
    else
        _position += present;
}

std::string Buffer::read(uint64_t count)
{
    const uint64_t present = _failed ? 0 : _content.size() - _position;
    if (count > present && count - present > kMaxReadPadding)
        throw Poco::RangeException("cannot read " + std::to_string(count) + " bytes, " + std::to_string(present) +
                                   " available");
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (count > 0) take(&bytes[0], bytes.size());
    return bytes;
}

uint64_t Buffer::readInteger(int width)
{
    unsigned char bytes[8] = {};
    take(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(width));
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int shift = isBigEndian(_order) ? (width - 1 - i) * 8 : i * 8;
        value |= uint64_t(bytes[i]) << shift;
    }
    return value;
}

float Buffer::readFloat()
{
    const auto bits = static_cast<uint32_t>(readInteger(4));
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double Buffer::readDouble()
{
    const uint64_t bits = readInteger(8);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Buffer::readString()
{
    // The prefix is at most five LEB128 groups (32 bits); a missing byte ends it.
    uint32_t length = 0;
    for (int group = 0; group < 5; ++group) {
        char byte = 0;
        take(&byte, 1);
        length |= uint32_t(static_cast<unsigned char>(byte) & 0x7F) << (7 * group);
        if (!(static_cast<unsigned char>(byte) & 0x80)) break;
    }
    if (_failed) return std::string();
    // Never more than is there: the prefix is outside data and may claim 4 GiB.
    const std::size_t present = std::min<std::size_t>(length, _content.size() - _position);
    const char* bytes = _content.data() + _position;
    _position += present;
    if (present < length) _failed = true;
    const TextRecoder recoder(*_encoding, utf8Encoding());
    std::string text;
    text.reserve(recoder.convertedSize(bytes, present));
    recoder.append(bytes, present, text);
    return text;
}

bool Buffer::readLine(std::string& line)
{
    if (_failed) return false;
    const std::size_t end = _content.find('\n', _position);
    if (end == std::string::npos) return false;
    const char* start = _content.data() + _position;
    const void* zero = std::memchr(start, '\0', end - _position);
    line.assign(start, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : end - _position);
    _position = end + 1;
    return true;
}
