#include "Util/ScreenSizeText.h"

namespace {

// One number of a size: 1 to 5 digits, 1 to 65535.
bool readDimension(const std::string& text, std::size_t& at, int& value)
{
    const std::size_t start = at;
    long number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5)
        number = number * 10 + (text[at++] - '0');
    if (at == start || number < 1 || number > 65535)
        return false;
    value = static_cast<int>(number);
    return true;
}

}  // namespace

std::string ScreenSize::toString() const
{
    return std::to_string(width) + "x" + std::to_string(height);
}

bool readScreenSize(const std::string& text, std::size_t& at, ScreenSize& size)
{
    ScreenSize read;
    std::size_t next = at;
    if (!readDimension(text, next, read.width) || next >= text.size() || text[next++] != 'x'
        || !readDimension(text, next, read.height))
        return false;
    at = next;
    size = read;
    return true;
}

bool parseScreenSize(const std::string& text, ScreenSize& size)
{
    std::size_t at = 0;
    ScreenSize read;
    if (!readScreenSize(text, at, read) || at != text.size())
        return false;
    size = read;
    return true;
}
