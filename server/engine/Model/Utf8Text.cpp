#include "Model/Utf8Text.h"

#include <cstdint>
#include <cstring>

#include <Poco/TextConverter.h>
#include <Poco/TextEncoding.h>
#include <Poco/UTF8Encoding.h>

namespace {

// The length of the well-formed sequence at p (1 to 4), or 0 when there is none; then
// `maximal` is the length of the longest start of one (at least 1): the bytes that one
// replacement character stands for.
std::size_t sequenceAt(const unsigned char* p, const unsigned char* end, std::size_t& maximal)
{
    maximal = 1;
    const unsigned char lead = *p;
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    }
    else
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if (p + i >= end || p[i] < (i == 1 ? low : 0x80) || p[i] > (i == 1 ? high : 0xBF))
            return 0;
        maximal = i + 1;
    }
    return length;
}

} // namespace

bool isWellFormedUtf8(const char* data, std::size_t size)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + size;
    while (p < end)
    {
        // Most texts are ASCII: step over eight such bytes at a time.
        if (end - p >= 8)
        {
            uint64_t block;
            std::memcpy(&block, p, sizeof(block));
            if ((block & 0x8080808080808080ull) == 0)
            {
                p += 8;
                continue;
            }
        }
        std::size_t maximal;
        const std::size_t length = sequenceAt(p, end, maximal);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

namespace {

// The text with each malformed sequence replaced by what `replace` gives for its bytes.
template <typename Replace>
std::string replacingMalformed(const std::string& text, const Replace& replace)
{
    std::string result;
    result.reserve(text.size() + 8);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end)
    {
        std::size_t maximal;
        const std::size_t length = sequenceAt(p, end, maximal);
        if (length == 0)
        {
            result += replace(p, maximal);
            p += maximal;
            continue;
        }
        result.append(reinterpret_cast<const char*>(p), length);
        p += length;
    }
    return result;
}

} // namespace

std::string replaceMalformedUtf8(const std::string& text)
{
    if (isWellFormedUtf8(text.data(), text.size()))
        return text;
    return replacingMalformed(text, [](const unsigned char*, std::size_t) { return std::string("\xEF\xBF\xBD"); });
}

std::string escapeMalformedUtf8(const std::string& text)
{
    if (isWellFormedUtf8(text.data(), text.size()))
        return text;
    return replacingMalformed(text, [](const unsigned char* bytes, std::size_t size) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string escaped;
        for (std::size_t i = 0; i < size; ++i)
            escaped += std::string("\\x") + kDigits[bytes[i] >> 4] + kDigits[bytes[i] & 15];
        return escaped;
    });
}

std::string sanitizeUtf8(std::string text)
{
    if (isWellFormedUtf8(text.data(), text.size()))
        return text;
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, Poco::TextEncoding::global(), '?');
    std::string converted;
    converter.convert(text, converted);
    return converted;
}
