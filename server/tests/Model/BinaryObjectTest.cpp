#include "Model/BinaryObjectReader.h"
#include "Model/BinaryObjectWriter.h"

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <Poco/TextConverter.h>
#include <Poco/TextEncoding.h>
#include <Poco/UTF8Encoding.h>
#include <gtest/gtest.h>

#include "Model/Records.h"
#include "ModelTestSupport.h"

using namespace model_test;

namespace {

ByteVector encodePacket(const Packet& packet)
{
    std::ostringstream out;
    BinaryObjectWriter writer(out);
    Packet::writeRoot(packet, writer);
    const std::string text = out.str();
    return ByteVector(text.begin(), text.end());
}

Packet decodePacket(const ByteVector& bytes)
{
    BinaryObjectReader reader(bytes);
    return Packet::readRoot(reader);
}

Packet decodePacketFromStream(const ByteVector& bytes)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    BinaryObjectReader reader(in);
    return Packet::readRoot(reader);
}

// The root object 01 <members> 00 around the given member bytes.
ByteVector root(const ByteVector& members)
{
    ByteVector bytes(members.size() + 2, 0);
    bytes[0] = 1;
    std::copy(members.begin(), members.end(), bytes.begin() + 1);
    return bytes;
}

TEST(BinaryObject, WritesTheReferencePacket)
{
    Packet packet;
    packet.setAction(0).setVersion(10);
    const ByteVector expected = bytesOf({0x01, 0x08, 0x41, 0x63, 0x74, 0x69, 0x6F, 0x6E, 0x00, 0x00, 0x03, 0x56,
                                         0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00});
    EXPECT_EQ(encodePacket(packet), expected);

    const Packet read = decodePacket(expected);
    EXPECT_TRUE(read.hasAction());
    EXPECT_EQ(read.getAction(), 0);
    EXPECT_EQ(read.getVersion(), 10);
    EXPECT_FALSE(read.hasID());

    Action run;
    run.setName("x");
    packet.setRun(run);
    ByteVector withRun(expected.begin(), expected.end() - 1);
    const ByteVector runBytes = bytesOf({0x02, 0x52, 0x75, 0x6E, 0x00, 0x05, 0x4E, 0x61, 0x6D, 0x65, 0x00, 0x78,
                                         0x00, 0x00});
    withRun.insert(withRun.end(), runBytes.begin(), runBytes.end());
    withRun.push_back(0);
    EXPECT_EQ(encodePacket(packet), withRun);
    EXPECT_EQ(decodePacket(withRun).getRun().getName(), "x");
}

TEST(BinaryObject, WritesEmptyRecordsListsAndData)
{
    EXPECT_EQ(encodePacket(Packet()), bytesOf({1, 0}));

    struct Case
    {
        const char* name;
        Control control;
        ByteVector members;
    };
    Control emptyTheme;
    emptyTheme.setDark(Theme());
    Control emptyList;
    emptyList.setChildren({});
    Control twoElements;
    twoElements.setChildren(std::vector<Control>(2));
    Control emptyData;
    emptyData.setImage({});
    Control negative;
    negative.setProgress(-2).setType(static_cast<char>(0xC8));

    std::vector<Case> cases{
        {"empty nested record", emptyTheme, bytesOf({2, 'D', 'a', 'r', 'k', 0, 0})},
        {"empty list", emptyList, bytesOf({6, 'C', 'h', 'i', 'l', 'd', 'r', 'e', 'n', 0, 0})},
        {"two empty elements", twoElements,
         bytesOf({6, 'C', 'h', 'i', 'l', 'd', 'r', 'e', 'n', 0, 2, 0, 0, 2, 0, 0, 0})},
        {"empty data", emptyData, bytesOf({7, 'I', 'm', 'a', 'g', 'e', 0, 0, 0, 0, 0})},
        {"negative numbers", negative,
         bytesOf({8, 'T', 'y', 'p', 'e', 0, 0xC8, 3, 'P', 'r', 'o', 'g', 'r', 'e', 's', 's', 0, 0xFF, 0xFF, 0xFF,
                  0xFE})},
    };
    for (const Case& c : cases)
    {
        std::ostringstream out;
        BinaryObjectWriter writer(out);
        c.control.write(writer);
        const std::string text = out.str();
        EXPECT_EQ(ByteVector(text.begin(), text.end()), c.members) << c.name;

        const ByteVector rooted = root(c.members);
        BinaryObjectReader reader(rooted);
        std::ostringstream again;
        BinaryObjectWriter rewriter(again);
        readAsRoot<Control>(reader).write(rewriter);
        EXPECT_EQ(again.str(), text) << c.name;
    }
}

TEST(BinaryObject, ReadsBytesAndBoolsAsTheFormatSays)
{
    ByteVector members = bytesOf({8});
    append(members, "Action");
    members.push_back(static_cast<char>(0xC8));
    members.push_back(4);
    append(members, "KeepAlive");
    members.push_back(2);
    const Packet packet = decodePacket(root(members));
    EXPECT_EQ(packet.getAction(), -56);
    EXPECT_TRUE(packet.getKeepAlive());
}

TEST(BinaryObject, StringWithZeroByteIsCutAndTheRestReadAsItems)
{
    Packet packet;
    packet.setID(std::string("ab\0cd", 5)).setVersion(7);
    const Packet read = decodePacket(encodePacket(packet));
    EXPECT_EQ(read.getID(), "ab");
    EXPECT_EQ(read.getVersion(), 7);
}

TEST(BinaryObject, UnknownMembersAndOddTagsAreSkipped)
{
    // A member "id" (keys compare with case), an unknown object holding an array of
    // objects, a member of the root tag and one of tag 10: none disturbs what follows.
    ByteVector members{5};
    append(members, "id");
    append(members, "lower");
    members.push_back(2);
    append(members, "Foo");
    members.push_back(6);
    append(members, "Bar");
    members.push_back(2);
    append(members, "");
    members.push_back(5);
    append(members, "ID");
    append(members, "inner");
    members.push_back(0);
    members.push_back(0);
    members.push_back(0);
    members.push_back(1);
    append(members, "Root");
    members.push_back(10);
    append(members, "Ten");
    members.push_back(8);
    append(members, "Action");
    members.push_back(3);

    const Packet packet = decodePacket(root(members));
    EXPECT_FALSE(packet.hasID());
    EXPECT_EQ(packet.getAction(), 3);
}

TEST(BinaryObject, DuplicateKeysLeaveTheLastValue)
{
    Layout one;
    one.setID("one");
    Layout two;
    two.setID("two");
    Action named;
    named.setName("named");
    Action targeted;
    targeted.setTarget("targeted");
    Packet first;
    first.setID("first").setLayouts({one, one}).setRun(named);
    Packet second;
    second.setID("second").setLayouts({two}).setRun(targeted);

    const ByteVector a = encodePacket(first);
    const ByteVector b = encodePacket(second);
    ByteVector both(a.begin(), a.end() - 1);
    both.insert(both.end(), b.begin() + 1, b.end());

    const Packet packet = decodePacket(both);
    EXPECT_EQ(packet.getID(), "second");
    ASSERT_EQ(packet.getLayouts().size(), 1u);
    EXPECT_EQ(packet.getLayouts()[0].getID(), "two");
    EXPECT_FALSE(packet.getRun().hasName());
    EXPECT_EQ(packet.getRun().getTarget(), "targeted");
}

TEST(BinaryObject, DataBeyondTheInputReadsAsEmptyAndEndsTheData)
{
    ByteVector members{7};
    append(members, "Image");
    for (int b : {0x00, 0x0F, 0x42, 0x40}) // 1 000 000
        members.push_back(static_cast<char>(b));
    members.insert(members.end(), 10, 'x');
    ByteVector bytes{1, 5};
    append(bytes, "ID");
    append(bytes, "c1");
    bytes.insert(bytes.end(), members.begin(), members.end());
    bytes.push_back(0);

    for (bool stream : {false, true})
    {
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::unique_ptr<BinaryObjectReader> reader =
            stream ? std::make_unique<BinaryObjectReader>(in) : std::make_unique<BinaryObjectReader>(bytes);
        const Control control = readAsRoot<Control>(*reader);
        EXPECT_EQ(control.getID(), "c1");
        EXPECT_TRUE(control.hasImage());
        EXPECT_TRUE(control.getImage().empty());
        EXPECT_EQ(reader->next(), 0);
        EXPECT_FALSE(reader->limitReached());
    }

    ByteVector negative{1, 7};
    append(negative, "Image");
    for (int b : {0xFF, 0xFF, 0xFF, 0xFF, 5, 0})
        negative.push_back(static_cast<char>(b));
    BinaryObjectReader reader(negative);
    EXPECT_TRUE(readAsRoot<Control>(reader).getImage().empty());
    EXPECT_EQ(reader.next(), 0);
}

TEST(BinaryObject, BytesAfterTheRootAreNeverRead)
{
    Packet packet;
    packet.setID("p");
    ByteVector bytes = encodePacket(packet);
    const std::size_t length = bytes.size();
    bytes.insert(bytes.end(), {5, 'X', 0, 'y', 0});
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    BinaryObjectReader reader(in);
    EXPECT_EQ(Packet::readRoot(reader).getID(), "p");
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), length);
}

// Every cut of a valid encoding ends the read cleanly, the same way for a stream and for
// bytes in memory.
TEST(BinaryObject, EveryTruncationEndsCleanly)
{
    // Every kind of item, nesting, and a text with multi-byte characters to cut into.
    Action action;
    action.setName("n\xC3\xA9\xE6\x97\xA5").setIcon(static_cast<char>(-7));
    Extra extra;
    extra.setKey("k").setValue("v");
    Extras extras;
    extras.setValues({extra, Extra()});
    action.setExtras(extras);
    Control child;
    child.setImage(bytesOf({0, 1, 0xFF})).setX(-300).setChecked(true).setOnTap(action);
    Control control;
    control.setChildren({child, Control()}).setLight(Theme());
    Layout layout;
    layout.setControls({control}).setActions({});
    Packet packet;
    packet.setID("id").setAction(5).setKeepAlive(true).setVersion(10).setLayout(layout).setRun(action);
    const ByteVector full = encodePacket(packet);
    ASSERT_EQ(encodePacket(decodePacket(full)), full);
    for (std::size_t cut = 0; cut < full.size(); ++cut)
    {
        const ByteVector prefix(full.begin(), full.begin() + cut);
        BinaryObjectReader reader(prefix);
        const Packet packet = Packet::readRoot(reader);
        EXPECT_EQ(reader.next(), 0) << cut;
        const ByteVector again = encodePacket(packet);
        EXPECT_EQ(encodePacket(decodePacketFromStream(prefix)), again) << cut;
        EXPECT_LE(again.size(), full.size()) << cut;
        EXPECT_EQ(encodePacket(decodePacket(again)), again) << cut;
    }
}

TEST(BinaryObject, CutStringKeepsWhatWasRead)
{
    Packet packet;
    packet.setSession("abcdef").setSource("later");
    const ByteVector full = encodePacket(packet);
    const std::string session = "Session";
    // Cut three bytes into the Session value.
    const std::size_t cut = 1 + 1 + session.size() + 1 + 3;
    const Packet read = decodePacket(ByteVector(full.begin(), full.begin() + cut));
    EXPECT_TRUE(read.hasSession());
    EXPECT_EQ(read.getSession(), "abc");
    EXPECT_FALSE(read.hasSource());
}

std::string readBack(const std::string& text)
{
    ByteVector bytes{1, 5};
    append(bytes, "ID");
    append(bytes, text);
    bytes.push_back(0);
    return decodePacket(bytes).getID();
}

std::string pocoConverted(const std::string& text)
{
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, Poco::TextEncoding::global(), '?');
    std::string out;
    converter.convert(text, out);
    return out;
}

TEST(BinaryObject, WellFormedTextComesBackByteForByte)
{
    for (const std::string text :
         {"", "plain ASCII text that is longer than eight bytes", "Gr\xC3\xBC\xC3\x9F" "e",
          "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\xB5 music", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"})
        EXPECT_EQ(readBack(text), text);
}

TEST(BinaryObject, MalformedTextIsConvertedAsPocoDoes)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"A\xC3\x28" "B", "A?B"},          // lead byte before a non-continuation byte
        {"\x80" "x", "?x"},                // stray continuation byte
        {"ab\xC3", "ab?"},                 // lead byte cut by the end of the text
        {"\xE2\x82", "?"},                 // three-byte lead with one continuation
        {"\xC0\xAF", "?"},                 // overlong
        {"\xED\xA0\x80" "z", "?z"},        // surrogate
        {"\xF4\x90\x80\x80", "?"},         // above U+10FFFF
        {"\xF5\x80\x80\x80" "q", "?q"},    // lead byte beyond the range
        {"\xFF" "ok", "?ok"},
        {"sixteen ASCII by\xFF" "tes", "sixteen ASCII by?tes"}, // past the eight-byte scan
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(readBack(c.in), c.out);
        EXPECT_EQ(pocoConverted(c.in), c.out);
    }

    // The fast check and the converter agree on what is left unchanged.
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round)
    {
        std::string text(random() % 12, '\0');
        for (char& c : text)
        {
            const unsigned r = random() % 4;
            c = static_cast<char>(r == 0 ? 0x20 + random() % 0x5F : 0x80 + random() % 0x80);
            if (c == 0)
                c = 'a';
        }
        EXPECT_EQ(readBack(text), pocoConverted(text)) << round;
    }
}

// Many nested begin tags ended the stack once; now they end the data at the depth limit.
TEST(BinaryObject, DeepNestingEndsTheDataAtTheDepthLimit)
{
    ByteVector bytes{1, 8};
    append(bytes, "Action");
    bytes.push_back(4);
    for (int i = 0; i < 200000; ++i)
    {
        bytes.push_back(2);
        bytes.push_back(0);
    }
    BinaryObjectReader reader(bytes);
    const Packet packet = Packet::readRoot(reader);
    EXPECT_EQ(packet.getAction(), 4);
    EXPECT_TRUE(reader.limitReached());
    EXPECT_EQ(reader.next(), 0);
}

// Known record and list keys are read whatever their tag, so tags alone cannot bound the
// depth: a chain of Children lists tagged as strings must stop at the limit too.
TEST(BinaryObject, DeepRecordsUnderMismatchedTagsEndAtTheDepthLimit)
{
    ByteVector bytes{1, 5};
    append(bytes, "Layout");
    bytes.push_back(5);
    append(bytes, "Default");
    for (int i = 0; i < 100000; ++i)
    {
        bytes.push_back(5);
        append(bytes, "Children");
        bytes.push_back(5);
        append(bytes, "");
    }
    BinaryObjectReader reader(bytes);
    Packet::readRoot(reader);
    EXPECT_TRUE(reader.limitReached());
}

TEST(BinaryObject, NestingWithinTheLimitIsReadWhole)
{
    Control innermost;
    innermost.setID("deep");
    Control control = innermost;
    // Root, Layout, and two levels (list and element) per child level: 28 levels stay
    // below the limit of 64.
    for (int level = 0; level < 28; ++level)
    {
        Control parent;
        parent.setChildren({control});
        control = parent;
    }
    Layout layout;
    layout.setControls({control});
    Packet packet;
    packet.setLayout(layout);
    const ByteVector bytes = encodePacket(packet);
    BinaryObjectReader reader(bytes);
    EXPECT_EQ(encodePacket(Packet::readRoot(reader)), bytes);
    EXPECT_FALSE(reader.limitReached());
}

// Each three-byte element builds a whole Control, hundreds of bytes: unbounded, this input
// of 900 KB would build some 200 MB. The build limit keeps it to its floor plus a multiple
// of the input.
TEST(BinaryObject, BuildLimitBoundsWhatManyEmptyElementsBuild)
{
    const ByteVector bytes = manyEmptyControls(300000);
    const DecodeLimits limits;
    for (bool stream : {false, true})
    {
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::unique_ptr<BinaryObjectReader> reader =
            stream ? std::make_unique<BinaryObjectReader>(in) : std::make_unique<BinaryObjectReader>(bytes);
        const Packet packet = Packet::readRoot(*reader);
        EXPECT_TRUE(reader->limitReached());
        const std::size_t built = packet.getLayout().getControls().size() * sizeof(Control);
        EXPECT_GT(built, limits.buildFloor / 3);
        EXPECT_LE(built, limits.buildFloor + limits.buildPerInputByte * bytes.size());
        EXPECT_EQ(reader->next(), 0);
    }

    const ByteVector fewer = manyEmptyControls(1000);
    BinaryObjectReader reader(fewer);
    EXPECT_EQ(Packet::readRoot(reader).getLayout().getControls().size(), 1000u);
    EXPECT_FALSE(reader.limitReached());
}

// The stream form counts the bytes of names and strings as it reads them, as the
// in-memory form does, so both stop at the same place.
TEST(BinaryObject, BothFormsCountLongNamesAlike)
{
    // Counted as one byte each, these names would leave the stream form a bound of
    // little more than the floor, which 16 000 Controls pass.
    const std::string name(300, 'n');
    ByteVector bytes{1, 2};
    append(bytes, "Layout");
    bytes.push_back(6);
    append(bytes, "Controls");
    for (int i = 0; i < 16000; ++i)
    {
        bytes.push_back(2);
        append(bytes, name);
        bytes.push_back(5);
        append(bytes, "Text");
        append(bytes, std::to_string(i));
        bytes.push_back(0);
    }
    bytes.insert(bytes.end(), {0, 0, 0});
    BinaryObjectReader memory(bytes);
    const Packet fromMemory = Packet::readRoot(memory);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    BinaryObjectReader stream(in);
    const Packet fromStream = Packet::readRoot(stream);
    EXPECT_FALSE(memory.limitReached());
    EXPECT_FALSE(stream.limitReached());
    EXPECT_EQ(fromMemory.getLayout().getControls().size(), 16000u);
    EXPECT_EQ(fromStream.getLayout().getControls().size(), 16000u);
    EXPECT_EQ(fromStream.getLayout().getControls().back().getText(), "15999");
}

TEST(BinaryObject, BuildLimitFollowsTheConfiguredLimits)
{
    const ByteVector bytes = manyEmptyControls(100);
    BinaryObjectReader reader(bytes);
    DecodeLimits limits;
    // The Layout that holds the list is charged as it is made, then the list's room
    // as it grows (4, 6, 9 elements): growing from 6 to 9 would hold the room of 15
    // at once.
    limits.buildFloor = sizeof(Layout) + 10 * sizeof(Control) + 3 * kHeapBlockOverhead;
    limits.buildPerInputByte = 0;
    reader.setLimits(limits);
    EXPECT_EQ(Packet::readRoot(reader).getLayout().getControls().size(), 6u);
    EXPECT_TRUE(reader.limitReached());
}

// A Layout whose Controls list holds `count` elements, each filling every nested record
// field of a Control with an empty object: a few bytes of input for each nested record.
#define ZR_TEST_NESTED_KEY_Record(key) #key,
#define ZR_TEST_NESTED_KEY_List(key)
#define ZR_TEST_NESTED_KEY_Bool(key)
#define ZR_TEST_NESTED_KEY_Byte(key)
#define ZR_TEST_NESTED_KEY_Int(key)
#define ZR_TEST_NESTED_KEY_String(key)
#define ZR_TEST_NESTED_KEY_Data(key)
#define ZR_TEST_NESTED_KEY(kind, type, key) ZR_TEST_NESTED_KEY_##kind(key)
#define ZR_TEST_NESTED_SIZE_Record(type) +sizeof(type) + kHeapBlockOverhead
#define ZR_TEST_NESTED_SIZE_List(type)
#define ZR_TEST_NESTED_SIZE_Bool(type)
#define ZR_TEST_NESTED_SIZE_Byte(type)
#define ZR_TEST_NESTED_SIZE_Int(type)
#define ZR_TEST_NESTED_SIZE_String(type)
#define ZR_TEST_NESTED_SIZE_Data(type)
#define ZR_TEST_NESTED_SIZE(kind, type, key) ZR_TEST_NESTED_SIZE_##kind(type)

ByteVector controlsWithEveryNestedRecord(std::size_t count)
{
    const char* const keys[] = {ZR_CONTROL_FIELDS(ZR_TEST_NESTED_KEY)};
    ByteVector bytes{1, 2};
    append(bytes, "Layout");
    bytes.push_back(6);
    append(bytes, "Controls");
    for (std::size_t i = 0; i < count; ++i)
    {
        bytes.insert(bytes.end(), {2, 0});
        for (const char* key : keys)
        {
            bytes.push_back(2);
            append(bytes, key);
            bytes.push_back(0);
        }
        bytes.push_back(0);
    }
    bytes.insert(bytes.end(), {0, 0, 0});
    return bytes;
}

// Nested records cost memory only once made, so the build limit charges each as it is
// made: an element counts with everything it holds, not by its own size alone.
TEST(BinaryObject, BuildLimitChargesNestedRecordsAsTheyAreMade)
{
    const std::size_t nestedPerControl = 0 ZR_CONTROL_FIELDS(ZR_TEST_NESTED_SIZE);
    const ByteVector bytes = controlsWithEveryNestedRecord(100);
    BinaryObjectReader reader(bytes);
    DecodeLimits limits;
    // The Layout, room for 4 Controls, and the nested records of two and a half.
    limits.buildFloor = sizeof(Layout) + 4 * sizeof(Control) + 2 * kHeapBlockOverhead
        + 2 * nestedPerControl + nestedPerControl / 2;
    limits.buildPerInputByte = 0;
    reader.setLimits(limits);
    const Packet packet = Packet::readRoot(reader);
    EXPECT_TRUE(reader.limitReached());
    const std::vector<Control>& controls = packet.getLayout().getControls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_TRUE(controls[1].hasLight());
    EXPECT_TRUE(controls[1].hasOnCancel());
    EXPECT_FALSE(controls[2].hasOnCancel());
}

} // namespace
