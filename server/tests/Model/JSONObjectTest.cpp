#include "Model/JSONObjectReader.h"
#include "Model/JSONObjectWriter.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Model/Records.h"
#include "ModelTestSupport.h"

using namespace model_test;

namespace {

Packet readPacket(const std::string& text)
{
    std::istringstream in(text);
    JSONObjectReader reader(in);
    return Packet::readRoot(reader);
}

TEST(JSONObject, WritesThePacketInTheStyledLayout)
{
    Packet packet;
    packet.setVersion(10).setAction(0);
    JSONObjectWriter writer;
    Packet::writeRoot(packet, writer);
    EXPECT_EQ(writer.toString(), "{\n   \"Action\" : 0,\n   \"Version\" : 10\n}\n");
}

TEST(JSONObject, WritesAnArrayOfPacketsAsTheDocument)
{
    Packet first;
    first.setID("a");
    Packet second;
    second.setAction(static_cast<char>(-56));
    JSONObjectWriter writer;
    writer.writeTag(6);
    Packet::writeNamed("", first, writer);
    Packet::writeNamed("", second, writer);
    writer.writeTag(0);
    EXPECT_EQ(writer.toString(), "[\n   {\n      \"ID\" : \"a\"\n   },\n   {\n      \"Action\" : -56\n   }\n]\n");
}

TEST(JSONObject, ASecondRootLandsInsideTheFirst)
{
    JSONObjectWriter writer;
    writer.writeTag(1);
    writer.writeString("id", "x");
    writer.writeTag(0);
    writer.writeTag(1);
    writer.writeInt("n", 1);
    writer.writeTag(0);
    EXPECT_EQ(writer.toString(), "{\n   \"\" : {\n      \"n\" : 1\n   },\n   \"id\" : \"x\"\n}\n");
}

// Each malformed sequence (the longest start of a well-formed one, or a byte that starts
// none) becomes one U+FFFD, and the characters after it stay: names and values alike.
TEST(JSONObject, MalformedUtf8IsWrittenAsOneReplacementPerBadSequence)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"\xE9t\xE9", r + "t" + r},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98x", r + "x"},           // a four-byte sequence cut short
        {"\xED\xA0\x80!", r + r + r + "!"},     // a surrogate: no start of a sequence
        {"\xC0\xAF" "a", r + r + "a"},             // an overlong form
        {"\xE2\x82", r},
        {"a\xFF\xFE" "b", "a" + r + r + "b"},
    };
    for (const auto& c : cases)
    {
        JSONObjectWriter writer;
        writer.writeTag(1);
        writer.writeString("v", c.first);
        writer.writeString("n" + c.first, "x");
        Json::Value written;
        ASSERT_TRUE(Json::Reader().parse(writer.toString(), written)) << writer.toString();
        EXPECT_EQ(c.second, written["v"].asString()) << c.first;
        EXPECT_TRUE(written.isMember("n" + c.second)) << writer.toString();
    }
}

TEST(JSONObject, DataIsBase64WithPadding)
{
    struct Case
    {
        ByteVector data;
        std::string text;
    };
    const std::vector<Case> cases{
        {bytesOf({0, 1, 2, 3}), "AAECAw=="},
        {bytesOf({0xFF}), "/w=="},
        {ByteVector(), ""},
        {bytesOf({'a', 'b', 'c'}), "YWJj"},
    };
    for (const Case& c : cases)
    {
        Control control;
        control.setImage(c.data);
        JSONObjectWriter writer;
        writer.writeTag(1);
        control.write(writer);
        writer.writeTag(0);
        EXPECT_EQ(writer.toString(), "{\n   \"Image\" : \"" + c.text + "\"\n}\n");
    }
}

TEST(JSONObject, ReadsBase64SkippingWhiteSpaceAndStoppingAtABadGroup)
{
    struct Case
    {
        std::string text;
        ByteVector data;
    };
    const std::vector<Case> cases{
        {"AAEC Aw==", bytesOf({0, 1, 2, 3})},
        {"AAEC\\nAw\\r\\n==", bytesOf({0, 1, 2, 3})},
        {"YWJjZ", bytesOf({'a', 'b', 'c'})},
        {"YWJj!!!!YWJj", bytesOf({'a', 'b', 'c'})},
        {"", ByteVector()},
    };
    for (const Case& c : cases)
    {
        std::istringstream in("{\"Image\":\"" + c.text + "\"}");
        JSONObjectReader reader(in);
        EXPECT_EQ(readAsRoot<Control>(reader).getImage(), c.data) << c.text;
    }
}

TEST(JSONObject, BytesAreSignedAndReadModulo256)
{
    EXPECT_EQ(readPacket("{\"Action\": 200}").getAction(), -56);
    EXPECT_EQ(readPacket("{\"Action\": -56}").getAction(), -56);
    EXPECT_EQ(readPacket("{\"Action\": 3.9}").getAction(), 3);
}

TEST(JSONObject, ScalarsConvertByTheLibraryRules)
{
    const Packet packet = readPacket("{\"ID\": 12, \"Source\": true, \"Platform\": null, \"KeepAlive\": 2,"
                                     " \"Version\": false}");
    EXPECT_EQ(packet.getID(), "12");
    EXPECT_EQ(packet.getSource(), "true");
    EXPECT_TRUE(packet.hasPlatform());
    EXPECT_EQ(packet.getPlatform(), "");
    EXPECT_TRUE(packet.getKeepAlive());
    EXPECT_EQ(packet.getVersion(), 0);
}

TEST(JSONObject, ValuesThatDoNotConvertThrowFromTheTypedRead)
{
    try
    {
        readPacket("{\"ID\": {\"a\": 1}}");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Type is not convertible to string");
    }
    EXPECT_THROW(readPacket("{\"Version\": \"ten\"}"), std::runtime_error);
    EXPECT_THROW(readPacket("{\"KeepAlive\": \"yes\"}"), std::runtime_error);
}

TEST(JSONObject, UnknownMembersAreSteppedOver)
{
    const Packet packet = readPacket("{\"Action\": 3, \"Foo\": {\"Bar\": [{\"x\": 1}, 2]}, \"Version\": 10,"
                                     " \"id\": \"lower\"}");
    EXPECT_EQ(packet.getAction(), 3);
    EXPECT_EQ(packet.getVersion(), 10);
    EXPECT_FALSE(packet.hasID());
}

TEST(JSONObject, ARootArrayGivesAnEmptyPacket)
{
    std::istringstream in("[1, 2]");
    JSONObjectReader reader(in);
    EXPECT_EQ(reader.next(), 1);
    EXPECT_EQ(reader.next(), -1);
    EXPECT_EQ(reader.readName(), "0");
    EXPECT_EQ(reader.readInt(), 1);
    EXPECT_EQ(reader.next(), -1);
    EXPECT_EQ(reader.readName(), "1");
    EXPECT_EQ(reader.next(), 0);
    EXPECT_EQ(reader.next(), 0);

    EXPECT_EQ(BinaryForm::encode(readPacket("[1, 2]")), BinaryForm::encode(Packet()));
}

TEST(JSONObject, AScalarWhereARecordIsExpectedReadsTheFollowingEntries)
{
    const Packet packet = readPacket("{\"Layout\": 5, \"Version\": 2}");
    EXPECT_TRUE(packet.hasLayout());
    EXPECT_FALSE(packet.hasVersion());
}

TEST(JSONObject, TextThatDoesNotParseReportsAndReadsEmpty)
{
    for (const std::string text : {"", "{", "{\"Version\": }"})
    {
        testing::internal::CaptureStdout();
        const Packet packet = readPacket(text);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Failed to parse json\n", 0), 0u) << printed;
        EXPECT_GT(printed.size(), std::string("Failed to parse json\n").size());
        EXPECT_EQ(BinaryForm::encode(packet), BinaryForm::encode(Packet())) << text;
    }
}

// The parser's own depth limit turns very deep text into a parse failure.
TEST(JSONObject, TextDeeperThanTheParserLimitDoesNotParse)
{
    testing::internal::CaptureStdout();
    const Packet packet = readPacket("{\"Foo\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Failed to parse json\n", 0), 0u);
    EXPECT_EQ(BinaryForm::encode(packet), BinaryForm::encode(Packet()));
}

TEST(JSONObject, NestingBeyondTheDepthLimitEndsTheData)
{
    std::string text = "{\"Action\": 4, \"Foo\":";
    for (int i = 0; i < 500; ++i)
        text += "{\"a\":";
    text += "1" + std::string(500, '}') + ", \"Version\": 9}";
    std::istringstream in(text);
    JSONObjectReader reader(in);
    const Packet packet = Packet::readRoot(reader);
    EXPECT_EQ(packet.getAction(), 4);
    EXPECT_FALSE(packet.hasVersion());
    EXPECT_TRUE(reader.limitReached());
    EXPECT_EQ(reader.next(), 0);
}

TEST(JSONObject, BuildLimitBoundsWhatManyEmptyElementsBuild)
{
    const std::size_t count = 50000;
    std::string text = "{\"Layout\": {\"Controls\": [";
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "{}" : ",{}";
    text += "]}}";
    std::istringstream in(text);
    JSONObjectReader reader(in);
    DecodeLimits limits;
    limits.buildFloor = 64 * 1024;
    reader.setLimits(limits);
    const Packet packet = Packet::readRoot(reader);
    EXPECT_TRUE(reader.limitReached());
    const std::size_t built = packet.getLayout().getControls().size() * sizeof(Control);
    EXPECT_GT(built, limits.buildFloor);
    EXPECT_LE(built, limits.buildFloor + limits.buildPerInputByte * text.size());
}

} // namespace
