#include "App/LogText.h"

namespace
{

// Room for " [... N bytes cut]" with N of up to 20 digits.
constexpr std::size_t kMarkRoom = 40;

bool continuesCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

std::string cutLogText(const char* data, std::size_t size, std::size_t limit)
{
    if (size <= limit)
        return std::string(data, size);
    std::size_t kept = limit > kMarkRoom ? limit - kMarkRoom : 0;
    // A UTF-8 character has at most three continuation bytes; a longer run is no
    // character and is cut where it falls.
    for (int step = 0; step < 3 && kept > 0 && continuesCharacter(data[kept]); ++step)
        --kept;
    std::string text;
    text.reserve(kept + kMarkRoom);
    text.append(data, kept);
    text += " [... ";
    text += std::to_string(size - kept);
    text += " bytes cut]";
    return text;
}
