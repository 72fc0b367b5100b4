#include "Libs/TextRecoder.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/TextConverter.h>
#include <Poco/TextEncoding.h>

namespace {

// Text of every kind a script hands over: ASCII runs, well-formed multi-byte sequences,
// sequences cut short at the end, stray continuation and lead bytes, zero bytes.
std::vector<std::string> samples()
{
    std::vector<std::string> texts = {
        "", "plain", "h\xC3\xA9llo", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80!", "\xC3", "ab\xE2\x82", "\x80\x80x",
        "\xFF\xFEz", std::string("a\0b", 3), "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
    };
    std::mt19937 random(41);
    const char pieces[][5] = {"a", "Z", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFE", "\xE2"};
    for (int i = 0; i < 300; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int j = 0; j < length; ++j)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        texts.push_back(text);
        // Arbitrary bytes, for the encodings read as the source.
        std::string bytes;
        for (int j = 0; j < length; ++j)
            bytes += static_cast<char>(random() % 256);
        texts.push_back(bytes);
    }
    return texts;
}

TEST(TextRecoder, ConvertsAsPocosConverterDoesBetweenEveryPairOfEncodings)
{
    const char* names[] = {"UTF-8", "Latin-1", "ASCII", "Windows-1252", "Latin-9", "UTF-16", "UTF-32"};
    const std::vector<std::string> texts = samples();
    for (const char* fromName : names) {
        for (const char* toName : names) {
            const Poco::TextEncoding::Ptr from = Poco::TextEncoding::find(fromName);
            const Poco::TextEncoding::Ptr to = Poco::TextEncoding::find(toName);
            ASSERT_FALSE(from.isNull()) << fromName;
            ASSERT_FALSE(to.isNull()) << toName;
            const TextRecoder recoder(*from, *to);
            for (const std::string& text : texts) {
                std::string expected;
                Poco::TextConverter(*from, *to, '?').convert(text, expected);
                std::string converted = "kept:";
                recoder.append(text.data(), text.size(), converted);
                ASSERT_EQ("kept:" + expected, converted) << fromName << " -> " << toName << " of " << text.size() << " bytes";
                ASSERT_EQ(expected.size(), recoder.convertedSize(text.data(), text.size()));
            }
        }
    }
}

}  // namespace
