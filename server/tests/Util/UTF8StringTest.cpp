#include "Util/UTF8String.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kNpos = UTF8String::kNpos;
const char* const kHello = "h\xC3\xA9llo"; // héllo: 5 characters, 6 bytes

std::string str(const UTF8Slice& slice)
{
    return slice.toString();
}

// Every character lies inside the stored bytes and the characters tile the text.
void expectConsistent(const UTF8String& s)
{
    const char* cursor = s.data();
    for (uint64_t i = 0; i < s.charCount(); ++i) {
        UTF8Slice c = s.charAt(i);
        ASSERT_FALSE(c.isNull);
        ASSERT_EQ(c.data, cursor);
        ASSERT_GE(c.size, 1u);
        ASSERT_LE(c.size, 4u);
        cursor += c.size;
        ASSERT_LE(cursor, s.end());
    }
    EXPECT_EQ(cursor, s.end());
    EXPECT_EQ(static_cast<uint64_t>(s.end() - s.data()), s.byteLength());
}

TEST(UTF8String, IndexesCharactersNotBytes)
{
    UTF8String s(kHello);
    EXPECT_EQ(s.charCount(), 5u);
    EXPECT_EQ(s.byteLength(), 6u);
    EXPECT_EQ(str(s.charAt(1)), "\xC3\xA9");
    EXPECT_EQ(str(s.charAt(4)), "o");
    EXPECT_TRUE(s.charAt(5).isNull);
    EXPECT_EQ(s.charAt(5).data, nullptr);
    EXPECT_TRUE(s.charAt(kNpos).isNull);
    expectConsistent(s);

    UTF8String wide("\xF0\x9F\x98\x80-\xE2\x82\xAC"); // emoji, dash, euro sign
    EXPECT_EQ(wide.charCount(), 3u);
    EXPECT_EQ(str(wide.charAt(2)), "\xE2\x82\xAC");
}

TEST(UTF8String, Substring)
{
    UTF8String s(kHello);
    struct Case { uint64_t start, count; std::string out; };
    const Case cases[] = {
        {1, 3, "\xC3\xA9ll"},
        {3, kNpos, "lo"},
        {4, 100, "o"},
        {9, 2, ""},
        {0, 0, ""},
        {0, kNpos, kHello},
        {5, kNpos, ""},
        // Caller's negative start or count: the range wraps past 2^64.
        {kNpos - 1, 5, ""},
        {2, kNpos - 1, ""},
        {kNpos, kNpos, ""},
    };
    for (const auto& c : cases) {
        UTF8Slice slice = s.substring(c.start, c.count);
        EXPECT_FALSE(slice.isNull);
        EXPECT_EQ(str(slice), c.out) << c.start << "," << c.count;
        EXPECT_GE(slice.data, s.data());
        EXPECT_LE(slice.data + slice.size, s.end());
    }
    EXPECT_EQ(s.substring(9, 2).data, s.end());
    EXPECT_EQ(s.byteCount(1, 2), 3u);
    EXPECT_EQ(s.byteCount(3, kNpos), 0u);
}

TEST(UTF8String, IndexOfAndLastIndexOf)
{
    UTF8String s(kHello);
    EXPECT_EQ(s.indexOf("l", 0), 2u);
    EXPECT_EQ(s.indexOf("l", 3), 3u);
    EXPECT_EQ(s.indexOf("l", 4), kNpos);
    EXPECT_EQ(s.indexOf("x", 0), kNpos);
    EXPECT_EQ(s.indexOf("", 2), 2u);
    EXPECT_EQ(s.indexOf("", 7), 5u);
    EXPECT_EQ(s.indexOf("\xC3\xA9", 0), 1u);
    // A match in the middle of a character is reported as the end of the text.
    EXPECT_EQ(s.indexOf("\xA9", 0), 5u);

    EXPECT_EQ(s.lastIndexOf("l", kNpos), 3u);
    EXPECT_EQ(s.lastIndexOf("l", 2), 2u);
    EXPECT_EQ(s.lastIndexOf("l", 1), kNpos);
    EXPECT_EQ(s.lastIndexOf("", 2), 2u);
    EXPECT_EQ(s.lastIndexOf("", kNpos), 5u);

    UTF8String overlapping("aaa");
    EXPECT_EQ(overlapping.lastIndexOf("aa"), 1u);

    EXPECT_TRUE(s.contains("llo"));
    EXPECT_TRUE(s.contains(""));
    EXPECT_FALSE(s.contains("L"));
    EXPECT_TRUE(UTF8String("").contains(""));
}

TEST(UTF8String, Comparisons)
{
    UTF8String s(kHello);
    EXPECT_TRUE(s.startsWith("h\xC3\xA9"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_FALSE(s.startsWith("h\xC3\xA9llo!"));
    EXPECT_TRUE(s.endsWith("lo"));
    EXPECT_FALSE(s.endsWith("xh\xC3\xA9llo"));
    EXPECT_TRUE(s.equals(kHello));
    EXPECT_FALSE(s.equals("hello"));
    EXPECT_TRUE(s.iequals("H\xC3\x89LLO"));
    EXPECT_FALSE(s.iequals("H\xC3\x89LL"));
}

TEST(UTF8String, Split)
{
    struct Case { const char* text; const char* separator; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {",a,", ",", {"", "a", ""}},
        {"", ",", {""}},
        {"abc", "", {"abc"}},
        {"", "", {""}},
        {"\xC3\xA9-\xC3\xA8--x", "--", {"\xC3\xA9-\xC3\xA8", "x"}},
        {"a\xE2\x82\xAC" "b\xE2\x82\xAC", "\xE2\x82\xAC", {"a", "b", ""}},
    };
    for (const auto& c : cases) {
        UTF8String s(c.text);
        std::vector<std::string> pieces;
        for (const UTF8Slice& slice : s.split(c.separator)) {
            EXPECT_FALSE(slice.isNull);
            pieces.push_back(str(slice));
        }
        EXPECT_EQ(pieces, c.pieces) << c.text << " by " << c.separator;
    }
}

TEST(UTF8String, ByteCountLimitsStoredText)
{
    UTF8String cut("abcdef", 3);
    EXPECT_TRUE(cut.equals("abc"));
    EXPECT_EQ(cut.charCount(), 3u);
    EXPECT_TRUE(cut.endsWith("c"));

    UTF8String longer("abc", 10);
    EXPECT_TRUE(longer.equals("abc"));

    const char withZero[] = {'a', 'b', '\0', 'c'};
    UTF8String zero(withZero, sizeof(withZero));
    EXPECT_EQ(zero.byteLength(), 2u);

    UTF8String null(nullptr);
    EXPECT_EQ(null.charCount(), 0u);
    EXPECT_EQ(*null.end(), '\0');
}

TEST(UTF8String, MalformedTextStaysInsideItsBytes)
{
    const char* const cases[] = {
        "\x80",                 // lone continuation byte
        "a\xC3",                // lead byte at the end
        "a\xC3(b",              // lead byte without continuation
        "\xF0\x9F\x98",         // truncated four-byte sequence
        "\xF5\x80\x80\x80\x80", // invalid lead byte
        "\xC0\x80x",            // overlong form
        "\xFF\xFE\xFD",
        "x\xE2\x82",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        UTF8String s(text);
        expectConsistent(s);
        EXPECT_GE(s.charCount(), 1u);
        for (uint64_t start = 0; start <= s.charCount() + 1; ++start) {
            UTF8Slice slice = s.substring(start, 2);
            EXPECT_GE(slice.data, s.data());
            EXPECT_LE(slice.data + slice.size, s.end());
            uint64_t found = s.indexOf("\x80", start);
            EXPECT_TRUE(found == kNpos || found <= s.charCount());
        }
        for (const UTF8Slice& piece : s.split("\x80")) {
            EXPECT_GE(piece.data, s.data());
            EXPECT_LE(piece.data + piece.size, s.end());
        }
        EXPECT_LE(s.lastIndexOf("", kNpos), s.charCount());
    }
    // A truncated sequence at the end is one character of the bytes that are there.
    UTF8String truncated("x\xE2\x82");
    EXPECT_EQ(truncated.charCount(), 2u);
    EXPECT_EQ(truncated.charAt(1).size, 2u);
}

} // namespace
