#include "Util/StringUtils.h"

#include <utility>

#include <gtest/gtest.h>
#include <Poco/UTF8String.h>

namespace {

// "ÄBC" and "äbc" in UTF-8.
const std::string kUpperUmlaut = "\xC3\x84" "BC";
const std::string kLowerUmlaut = "\xC3\xA4" "bc";
const std::string kNoBreakSpace = "\xC2\xA0";

TEST(StringUtils, PrefixAndSuffix)
{
    struct Case { std::string text, affix; bool starts, ends; };
    const Case cases[] = {
        {"ab", "abc", false, false},
        {"abc", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"abc", "ab", true, false},
        {"abc", "bc", false, true},
        {"abc", "abc", true, true},
        {kLowerUmlaut, "\xC3", true, false},
        {std::string("a\0b", 3), std::string("a\0", 2), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startsWith(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
        EXPECT_EQ(endsWith(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
    }
}

TEST(StringUtils, EqualityWithAndWithoutCase)
{
    EXPECT_TRUE(iequals(kUpperUmlaut, kLowerUmlaut));
    EXPECT_FALSE(equals(kUpperUmlaut, kLowerUmlaut));
    EXPECT_FALSE(iequals("a", "ab"));
    EXPECT_TRUE(iequals("", ""));
    EXPECT_TRUE(iequals("\xCE\xA3" "ELO", "\xCF\x83" "elo")); // Greek capital and small sigma
    EXPECT_TRUE(equals(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(equals(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(equals("abc", "ABC"));
}

// The byte-wise path for ASCII must agree with the Unicode comparison everywhere,
// including where only one side is ASCII or the lengths differ.
TEST(StringUtils, IgnoringCaseAgreesWithTheUnicodeComparison)
{
    const std::string kelvin = "\xE2\x84\xAA";  // KELVIN SIGN, lower case "k"
    const std::pair<std::string, std::string> pairs[] = {
        {"onClick", "onclick"}, {"ONCLICK", "onclick"}, {"onclick", "onclic"}, {"@", "`"}, {"[", "{"},
        {"Z", "z"}, {"a b", "A B"}, {"id", "ID "}, {"k", kelvin}, {"lin" + kelvin, "LINK"},
        {"lin" + kelvin, "LINKS"}, {kUpperUmlaut, kLowerUmlaut}, {kUpperUmlaut, "abc"}, {"\xC3", "\xC3"},
        {"\xC3", "\xE3"}, {"x\xFFy", "X\xFFY"}, {std::string("a\0b", 3), std::string("A\0B", 3)},
    };
    for (const auto& p : pairs) {
        const bool unicode = Poco::UTF8::icompare(p.first, p.second) == 0;
        EXPECT_EQ(unicode, iequals(p.first, p.second)) << p.first << " / " << p.second;
        EXPECT_EQ(unicode, iequals(p.second, p.first)) << p.second << " / " << p.first;
    }
    EXPECT_TRUE(iequals("k", kelvin));
    EXPECT_FALSE(iequals("@", "`"));
}

TEST(StringUtils, TrimRemovesAsciiWhiteSpaceOnly)
{
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"\t x \r\n", "x"},
        {"   ", ""},
        {"", ""},
        {"\v\fa b\v\f", "a b"},
        {kNoBreakSpace + "x ", kNoBreakSpace + "x"},
        {"x" + kNoBreakSpace, "x" + kNoBreakSpace},
        {"  h\xC3\xA9llo  ", "h\xC3\xA9llo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out);
        EXPECT_EQ(trimOutput(c.in), c.out);
    }
}

TEST(StringUtils, IsBlank)
{
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank(" \t\n"));
    EXPECT_TRUE(isBlank("\v\f\r"));
    EXPECT_FALSE(isBlank(" x "));
    EXPECT_FALSE(isBlank(kNoBreakSpace));
    EXPECT_FALSE(isBlank(std::string("\0", 1)));
}

TEST(StringUtils, CaseMappingIsUnicodeAware)
{
    EXPECT_EQ(toLower(kUpperUmlaut), kLowerUmlaut);
    EXPECT_EQ(toUpper(kLowerUmlaut), kUpperUmlaut);
    EXPECT_EQ(toLower("MiXeD 123"), "mixed 123");
    EXPECT_EQ(toUpper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
    // A lone continuation byte is not UTF-8: it becomes a question mark.
    EXPECT_EQ(toLower("A\x80Z"), "a?z");
}

TEST(StringUtils, ReplaceAll)
{
    struct Case { std::string text, from, to, out; };
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "x", "abc"},
        {"abcabc", "bc", "", "aa"},
        {"abc", "x", "y", "abc"},
        {"aaaa", "aa", "a", "aa"},
        {"h\xC3\xA9llo h\xC3\xA9llo", "\xC3\xA9", "e", "hello hello"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.out) << c.text;
}

TEST(StringUtils, Join)
{
    EXPECT_EQ(join(", ", {}), "");
    EXPECT_EQ(join(", ", {"a"}), "a");
    EXPECT_EQ(join(", ", {"a", "b"}), "a, b");
    EXPECT_EQ(join("", {"a", "", "b"}), "ab");
    EXPECT_EQ(join("/", {"", ""}), "/");
}

} // namespace
