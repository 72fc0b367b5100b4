#include <string>

#include <gtest/gtest.h>

#include "App/LogText.h"

namespace
{

TEST(LogText, KeepsShortTextsAndCutsLongOnesBeforeACharacterWithAMark)
{
    const std::string e = "\xC3\xA9";  // two bytes
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct
    {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"short", 64, "short"},
        {std::string(100, 'a'), 100, std::string(100, 'a')},
        // 40 bytes stay free for the mark.
        {std::string(101, 'a'), 100, std::string(60, 'a') + " [... 41 bytes cut]"},
        {std::string(59, 'a') + e + std::string(50, 'b'), 100, std::string(59, 'a') + " [... 52 bytes cut]"},
        {std::string(58, 'a') + euro + std::string(50, 'b'), 100, std::string(58, 'a') + " [... 53 bytes cut]"},
        {std::string(60, 'a') + e + std::string(50, 'b'), 100, std::string(60, 'a') + " [... 52 bytes cut]"},
        // Continuation bytes that make no character are cut where they fall.
        {std::string(56, 'a') + std::string(50, '\x80'), 100, std::string(56, 'a') + "\x80 [... 49 bytes cut]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, cutLogText(c.text.data(), c.text.size(), c.limit)) << c.text;

    const std::string huge(16 << 20, 'x');
    const std::string cut = cutLogText(huge.data(), huge.size());
    EXPECT_LE(cut.size(), kMaxLogText);
    EXPECT_EQ(std::string(65496, 'x') + " [... 16711720 bytes cut]", cut);
}

} // namespace
