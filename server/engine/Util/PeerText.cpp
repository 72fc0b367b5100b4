#include "Util/PeerText.h"

namespace {

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate,
// nothing past U+10FFFF), its code point in `code`; 0 when there is none.
std::size_t sequenceAt(const std::string& text, std::size_t at, unsigned int& code)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned int least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Whether a line showing `code` could be split, overwritten or turned by it.
bool shownAsMark(unsigned int code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0x200E
        || code == 0x200F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

std::string cleanPeerText(const std::string& text, std::size_t maxBytes)
{
    std::string shown;
    shown.reserve(text.size() < maxBytes ? text.size() : maxBytes + 3);
    std::size_t at = 0;
    while (at < text.size()) {
        unsigned int code = 0;
        const std::size_t length = sequenceAt(text, at, code);
        const bool mark = length == 0 || shownAsMark(code);
        const std::size_t adds = mark ? 1 : length;
        if (shown.size() + adds > maxBytes)
            break;
        if (mark)
            shown += '?';
        else
            shown.append(text, at, length);
        at += length == 0 ? 1 : length;
    }
    if (at < text.size())
        shown += "...";
    return shown;
}
