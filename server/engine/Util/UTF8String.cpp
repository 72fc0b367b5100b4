#include "Util/UTF8String.h"

#include <algorithm>
#include <cstring>

#include <Poco/UTF8Encoding.h>
#include <Poco/UTF8String.h>

namespace {

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

} // namespace

UTF8String::UTF8String(const char* text, uint64_t count)
{
    build(orEmpty(text), count);
}

void UTF8String::build(const char* text, uint64_t count)
{
    _bytes.assign(text, count == kNpos ? std::strlen(text) : strnlen(text, count));

    Poco::UTF8Encoding encoding;
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const uint64_t total = _bytes.size();
    uint64_t offset = 0;
    while (offset < total) {
        _byteOffsets.push_back(offset);
        const uint64_t left = total - offset;
        const int avail = static_cast<int>(std::min<uint64_t>(left, 4));
        int n = encoding.sequenceLength(bytes + offset, avail);
        if (n < 0)
            n = -n;
        // A malformed or truncated sequence still moves forward by at least one byte and
        // never past the stored text, as the decoder's own iterator does.
        const uint64_t length = std::min<uint64_t>(std::max(n, 1), left);
        offset += length;
    }
    _charCount = _byteOffsets.size();
    _byteOffsets.push_back(total);
}

const char* UTF8String::position(uint64_t index) const
{
    return index < _charCount ? _bytes.data() + _byteOffsets[index] : end();
}

uint64_t UTF8String::charIndexAtOffset(uint64_t offset) const
{
    auto last = _byteOffsets.begin() + static_cast<std::ptrdiff_t>(_charCount);
    auto it = std::lower_bound(_byteOffsets.begin(), last, offset);
    if (it != last && *it == offset)
        return static_cast<uint64_t>(it - _byteOffsets.begin());
    return _charCount;
}

UTF8Slice UTF8String::charAt(uint64_t index) const
{
    if (index >= _charCount)
        return UTF8Slice();
    return UTF8Slice{_bytes.data() + _byteOffsets[index],
                     _byteOffsets[index + 1] - _byteOffsets[index], false};
}

UTF8Slice UTF8String::substring(uint64_t start, uint64_t count) const
{
    if (count == kNpos)
        count = byteLength(); // never below charCount(), so it reaches the end
    const char* begin = position(start);
    return UTF8Slice{begin, byteCount(start, count), false};
}

uint64_t UTF8String::byteCount(uint64_t start, uint64_t count) const
{
    // A caller's negative start or count wraps around; the range must not end before it begins.
    if (count > kNpos - start)
        return 0;
    return static_cast<uint64_t>(position(start + count) - position(start));
}

uint64_t UTF8String::indexOf(const char* pattern, uint64_t start) const
{
    const char* match = std::strstr(position(start), orEmpty(pattern));
    if (!match)
        return kNpos;
    return charIndexAtOffset(static_cast<uint64_t>(match - _bytes.data()));
}

uint64_t UTF8String::lastIndexOf(const char* pattern, uint64_t limit) const
{
    uint64_t result = kNpos;
    uint64_t next = 0;
    for (;;) {
        const uint64_t m = indexOf(pattern, next);
        if (m == kNpos || m > limit)
            return result;
        result = m;
        next = m + 1;
        if (next > _charCount)
            return result;
    }
}

bool UTF8String::contains(const char* pattern) const
{
    return std::strstr(position(0), orEmpty(pattern)) != nullptr;
}

bool UTF8String::startsWith(const char* text) const
{
    const char* t = orEmpty(text);
    const std::size_t length = std::strlen(t);
    return length <= _bytes.size() && std::memcmp(_bytes.data(), t, length) == 0;
}

bool UTF8String::endsWith(const char* text) const
{
    const char* t = orEmpty(text);
    const std::size_t length = std::strlen(t);
    return length <= _bytes.size() && std::memcmp(end() - length, t, length) == 0;
}

bool UTF8String::equals(const char* text) const
{
    const char* t = orEmpty(text);
    const std::size_t length = std::strlen(t);
    return length == _bytes.size() && std::memcmp(_bytes.data(), t, length) == 0;
}

bool UTF8String::iequals(const char* text) const
{
    return Poco::UTF8::icompare(std::string(orEmpty(text)), _bytes) == 0;
}

std::vector<UTF8Slice> UTF8String::split(const char* separator) const
{
    std::vector<UTF8Slice> pieces;
    const uint64_t separatorChars = UTF8String(separator).charCount();
    if (separatorChars == 0) {
        pieces.push_back(UTF8Slice{data(), byteLength(), false});
        return pieces;
    }
    uint64_t start = 0;
    uint64_t m;
    while ((m = indexOf(separator, start)) != kNpos) {
        const char* begin = position(start);
        pieces.push_back(UTF8Slice{begin, static_cast<uint64_t>(position(m) - begin), false});
        start = m + separatorChars;
    }
    pieces.push_back(UTF8Slice{position(start), byteCount(start, _charCount - start), false});
    return pieces;
}
