#include "Model/Utf8Text.h"

#include <cstdint>
#include <cstring>

#include <Poco/TextConverter.h>
#include <Poco/TextEncoding.h>
#include <Poco/UTF8Encoding.h>

namespace {

bool isContinuation(unsigned char c)
{
    return c >= 0x80 && c <= 0xBF;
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
        const unsigned char lead = *p;
        if (lead < 0x80)
        {
            ++p;
            continue;
        }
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
            return false;
        if (static_cast<std::size_t>(end - p) < length)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (std::size_t i = 2; i < length; ++i)
        {
            if (!isContinuation(p[i]))
                return false;
        }
        p += length;
    }
    return true;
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
