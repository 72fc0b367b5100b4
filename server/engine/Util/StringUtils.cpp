#include "Util/StringUtils.h"

#include <cstring>

#include <Poco/Ascii.h>
#include <Poco/UTF8String.h>

namespace {

bool isSpaceByte(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trimSpace(const std::string& text)
{
    std::string::size_type first = 0;
    while (first < text.size() && isSpaceByte(text[first]))
        ++first;
    std::string::size_type last = text.size();
    while (last > first && isSpaceByte(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

} // namespace

bool startsWith(const std::string& text, const std::string& prefix)
{
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return suffix.size() <= text.size()
        && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// ASCII texts, nearly all that reach here (attribute names, keys, commands), are
// compared byte by byte: the lower case of an ASCII letter is the ASCII one, and up to
// the first other byte both texts hold the same code points at the same places, so a
// difference there, or one text ending there, decides. Decoding every character
// through the Unicode tables made these comparisons a fifth of loading a remote.
bool iequalsBytes(const char* a, std::size_t aSize, const char* b, std::size_t bSize)
{
    const std::size_t common = aSize < bSize ? aSize : bSize;
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if ((x | y) & 0x80)
            return Poco::UTF8::icompare(std::string(a, aSize), std::string(b, bSize)) == 0;
        if (x != y && Poco::Ascii::toLower(x) != Poco::Ascii::toLower(y))
            return false;
    }
    return aSize == bSize;
}

} // namespace

bool iequals(const std::string& a, const std::string& b)
{
    return iequalsBytes(a.data(), a.size(), b.data(), b.size());
}

bool iequals(const std::string& a, const char* b)
{
    return iequalsBytes(a.data(), a.size(), b, std::strlen(b));
}

bool equals(const std::string& a, const std::string& b)
{
    return a == b;
}

std::string trim(const std::string& text)
{
    return trimSpace(text);
}

std::string trimOutput(const std::string& text)
{
    return trimSpace(text);
}

std::string toLower(const std::string& text)
{
    return Poco::UTF8::toLower(text);
}

std::string toUpper(const std::string& text)
{
    return Poco::UTF8::toUpper(text);
}

bool isBlank(const std::string& text)
{
    for (char c : text)
        if (!isSpaceByte(c))
            return false;
    return true;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    // Scanning the source rather than the growing result keeps this linear and never
    // searches replacement text again.
    std::string result;
    std::string::size_type pos = 0;
    std::string::size_type match;
    while ((match = text.find(from, pos)) != std::string::npos) {
        result.append(text, pos, match - pos);
        result += to;
        pos = match + from.size();
    }
    result.append(text, pos, std::string::npos);
    return result;
}

std::string join(const std::string& separator, const std::vector<std::string>& items)
{
    std::string result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}
