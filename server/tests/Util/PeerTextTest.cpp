#include "Util/PeerText.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

// A peer's text as a line shows it: what could split, overwrite or turn the line is a
// '?', and so is every byte of no well-formed character; the text is cut at a
// character's start.
TEST(PeerTextTest, ControlsSeparatorsDirectionMarksAndMalformedBytesAreShownAsMarks)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain", "Pixel 7 \xC3\xA9t\xC3\xA9", "Pixel 7 \xC3\xA9t\xC3\xA9"},
        {"C0 and DEL", "a\nb\rc\x1B[2Jd\x07\x7F", "a?b?c?[2Jd??"},
        {"C1 as characters", "a\xC2\x80\xC2\x85\xC2\x9B" "b\xC2\xA0", "a???b\xC2\xA0"},
        {"C1 as raw bytes", "a\x80\x85\x9B" "b", "a???b"},
        {"separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a?b?c"},
        {"direction controls",
         "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8D",
         "??" "??" "??" "\xE2\x80\x8D"},
        {"malformed", "a\xFF\xFE\xC3(\xE2\x82", "a??" "?(??"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80", std::string(9, '?')},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, cleanPeerText(c.text, 48)) << c.name;
}

TEST(PeerTextTest, ALongTextIsCutAtACharactersStart)
{
    EXPECT_EQ(std::string(48, 's') + "...", cleanPeerText(std::string(60000, 's') + "\n", 48));
    EXPECT_EQ(std::string(48, 's'), cleanPeerText(std::string(48, 's'), 48));
    // 47 bytes and a two-byte character: the character does not fit.
    EXPECT_EQ(std::string(47, 'a') + "...", cleanPeerText(std::string(47, 'a') + "\xC3\xA9", 48));
    // A mark counts one byte.
    EXPECT_EQ(std::string(47, 'a') + "?...", cleanPeerText(std::string(47, 'a') + "\xE2\x80\xAE" "b", 48));
}
