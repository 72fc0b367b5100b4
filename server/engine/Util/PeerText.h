#pragma once

#include <cstddef>
#include <string>

// A text a peer chose (a Source, an HTTP path or header, a Bluetooth name) as a log line
// may show it: at most `maxBytes` bytes of it, cut at a character's start with "..."
// after it; every control character (C0, DEL and C1, as a character or as a raw byte
// 0x80-0x9F), line or paragraph separator (NEL, U+2028, U+2029) and direction control
// (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) shown as '?', and so is every byte that
// is no part of well-formed UTF-8. Reads no further than the cut. Never throws but for
// memory.
std::string cleanPeerText(const std::string& text, std::size_t maxBytes);

// The bytes of a peer's text a log line shows at most.
constexpr std::size_t kShownPeerTextBytes = 48;

// `text` (a Source, a remote's id or an action's name a peer sent) as a log line shows
// it: cleanPeerText at kShownPeerTextBytes.
inline std::string shownText(const std::string& text)
{
    return cleanPeerText(text, kShownPeerTextBytes);
}
