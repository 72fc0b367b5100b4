#include "Model/Records.h"

#include <random>
#include <string>
#include <vector>

#include <Poco/Hash.h>
#include <gtest/gtest.h>

#include "Model/WireHash.h"
#include "ModelTestSupport.h"

using namespace model_test;

namespace {

// Records every call it receives, one text per call.
class RecordingWriter : public ObjectWriter
{
public:
    std::vector<std::string> calls;

    void writeTag(const int& tag) override { calls.push_back("tag " + std::to_string(tag)); }
    void writeName(const std::string& name) override { calls.push_back("name " + name); }
    void writeInt(const std::string& key, const int32_t& value) override
    {
        calls.push_back("int " + key + "=" + std::to_string(value));
    }
    void writeBool(const std::string& key, const bool& value) override
    {
        calls.push_back("bool " + key + "=" + (value ? "true" : "false"));
    }
    void writeString(const std::string& key, const std::string& value) override
    {
        calls.push_back("string " + key + "=" + value);
    }
    void writeData(const std::string& key, const ByteVector& value) override
    {
        calls.push_back("data " + key + "=" + std::to_string(value.size()));
    }
    void writeByte(const std::string& key, const char& value) override
    {
        calls.push_back("byte " + key + "=" + std::to_string(static_cast<int>(value)));
    }
    void writeDouble(const std::string& key, const double& value) override
    {
        calls.push_back("double " + key + "=" + std::to_string(value));
    }
};

template <class T>
std::vector<std::string> callsOf(const T& record)
{
    RecordingWriter writer;
    record.write(writer);
    return writer.calls;
}

#define ZR_TEST_EXPECT_ABSENT(kind, type, key) EXPECT_FALSE(packet.has##key()) << #key;

TEST(Records, NewPacketHasNoFieldAndNewStateValues)
{
    const Packet packet;
    ZR_PACKET_FIELDS(ZR_TEST_EXPECT_ABSENT)
    EXPECT_EQ(packet.getAction(), 0);
    EXPECT_EQ(packet.getID(), "");
    EXPECT_TRUE(packet.getLayouts().empty());
    EXPECT_FALSE(packet.getKeepAlive());
    EXPECT_FALSE(packet.getLayout().hasControls());
    EXPECT_TRUE(callsOf(packet).empty());
    EXPECT_EQ(packet.hash(), 17u);
}

TEST(Records, PresentNewStateValueIsWrittenAndAbsentIsNot)
{
    Packet packet;
    packet.setVersion(0).setKeepAlive(false);
    EXPECT_EQ(callsOf(packet), (std::vector<std::string>{"bool KeepAlive=false", "int Version=0"}));
    EXPECT_NE(packet.hash(), 17u);

    packet.clearVersion();
    EXPECT_EQ(callsOf(packet), (std::vector<std::string>{"bool KeepAlive=false"}));
}

TEST(Records, ClearKeepsTheValueAndCopiesCarryIt)
{
    Packet packet;
    packet.setID("remote.one");
    packet.clearID();
    EXPECT_FALSE(packet.hasID());
    EXPECT_EQ(packet.getID(), "remote.one");

    const Packet copy = packet;
    EXPECT_FALSE(copy.hasID());
    EXPECT_EQ(copy.getID(), "remote.one");
    EXPECT_TRUE(callsOf(copy).empty());
}

TEST(Records, MutableAccessDoesNotMakeAFieldPresent)
{
    Layout layout;
    layout.mutableControls().emplace_back();
    EXPECT_FALSE(layout.hasControls());
    EXPECT_TRUE(callsOf(layout).empty());

    layout.setControls({});
    layout.mutableControls().emplace_back().setID("a");
    EXPECT_EQ(callsOf(layout),
              (std::vector<std::string>{"tag 6", "name Controls", "tag 2", "name ", "string ID=a", "tag 0",
                                        "tag 0"}));
}

TEST(Records, SetReplacesAListWhole)
{
    Layout layout;
    layout.setControls(std::vector<Control>(5));
    std::vector<Control> two(2);
    two[1].setID("second");
    layout.setControls(two);
    ASSERT_EQ(layout.getControls().size(), 2u);
    EXPECT_EQ(layout.getControls()[1].getID(), "second");
}

TEST(Records, SettersChainOnTheSameRecord)
{
    Packet packet;
    packet.setAction(3).setID("x").setRequest(1);
    EXPECT_EQ(packet.getAction(), 3);
    EXPECT_EQ(packet.getID(), "x");
    EXPECT_TRUE(packet.hasRequest());
}

TEST(Records, CopiesAreDeep)
{
    Control child;
    child.setText("original");
    Control control;
    control.setChildren({child});

    Control copy = control;
    copy.mutableChildren()[0].setText("changed");
    copy.mutableChildren()[0].mutableOnTap().setName("tap");
    EXPECT_EQ(control.getChildren()[0].getText(), "original");
    EXPECT_FALSE(control.getChildren()[0].getOnTap().hasName());

    Control assigned;
    assigned = control;
    control.mutableChildren().clear();
    EXPECT_EQ(assigned.getChildren().size(), 1u);
}

// Nested records are made only when filled: one never filled reads as a new record, and
// filling it through mutable touches no other record.
TEST(Records, UnfilledNestedRecordsReadAsNewAndFillApart)
{
    Control filled;
    EXPECT_FALSE(filled.getOnTap().hasName());
    filled.mutableOnTap().setName("tap");
    filled.mutableLight().setColor("red");
    EXPECT_FALSE(filled.hasOnTap());
    const Control fresh;
    EXPECT_FALSE(fresh.getOnTap().hasName());
    EXPECT_FALSE(fresh.getLight().hasColor());

    Control moved = std::move(filled);
    EXPECT_EQ(moved.getOnTap().getName(), "tap");
    Control copy = moved;
    copy.mutableOnTap().setName("copy");
    EXPECT_EQ(moved.getOnTap().getName(), "tap");

    copy = fresh;
    EXPECT_FALSE(copy.getOnTap().hasName());
    Action hold;
    hold.setName("hold");
    copy.setOnHold(std::move(hold)).setOnTap(moved.getOnTap());
    EXPECT_EQ(copy.getOnHold().getName(), "hold");
    EXPECT_EQ(copy.getOnTap().getName(), "tap");
    EXPECT_TRUE(copy.hasOnHold() && copy.hasOnTap());
}

TEST(Records, WritesFieldsInTableOrderWithNestedObjectsAndLists)
{
    Extra value;
    value.setValue("v");
    Extras extras;
    extras.setValues({value});
    Action action;
    action.setExtras(extras).setName("n");

    EXPECT_EQ(callsOf(action), (std::vector<std::string>{"string Name=n", "tag 2", "name Extras", "tag 6",
                                                         "name Values", "tag 2", "name ", "string Value=v",
                                                         "tag 0", "tag 0", "tag 0"}));
}

TEST(Records, WriteNamedWrapsEvenAnEmptyRecord)
{
    RecordingWriter writer;
    Packet::writeNamed("P", Packet(), writer);
    EXPECT_EQ(writer.calls, (std::vector<std::string>{"tag 2", "name P", "tag 0"}));

    Control control;
    control.setLight(Theme());
    EXPECT_EQ(callsOf(control), (std::vector<std::string>{"tag 2", "name Light", "tag 0"}));
}

TEST(Records, PacketRootIsWrappedInTagsOneAndZero)
{
    RecordingWriter writer;
    Packet packet;
    packet.setAction(1);
    Packet::writeRoot(packet, writer);
    EXPECT_EQ(writer.calls, (std::vector<std::string>{"tag 1", "byte Action=1", "tag 0"}));
}

TEST(RecordHash, MatchesTheReferenceValues)
{
    Capabilities capabilities;
    capabilities.setSync(true);
    EXPECT_EQ(capabilities.hash(), 0x1A965308u);

    Extras extras;
    extras.setValues({});
    EXPECT_EQ(extras.hash(), 0xCAFA546Au);

    Extra extra;
    extra.setKey("abc");
    EXPECT_EQ(extra.hash(), 0x18A88ADCu);
    extra.setValue("abc");
    EXPECT_EQ(extra.hash(), 0x6DFF302Fu);
}

TEST(RecordHash, FoldsFieldsByKind)
{
    Action action;
    action.setIcon(static_cast<char>(-1));
    EXPECT_EQ(action.hash(), 17u * 23 + 22 + wireStringHash("Icon"));

    Control control;
    control.setImage(bytesOf({0xFF, 1}));
    const uint32_t data = (17u * 23 + 22) * 23 + 24;
    EXPECT_EQ(control.hash(), 17u * 23 + data + wireStringHash("Image"));

    Layout layout;
    layout.setHash(-1).setControls({Control(), control});
    const uint32_t first = 17u * 23 + 22 + wireStringHash("Hash");
    const uint32_t list = (17u * 23 + 17) * 23 + control.hash();
    EXPECT_EQ(layout.hash(), first * 23 + list + wireStringHash("Controls"));
}

TEST(RecordHash, ChangesWithEveryField)
{
    const Packet full = everyFieldPacket();
    Packet changed = full;
    changed.mutableLayout().mutableControls()[0].mutableChildren()[0].mutableOnTap().setIcon(9);
    EXPECT_NE(full.hash(), changed.hash());
    changed = full;
    changed.mutableRun().clearTarget();
    EXPECT_NE(full.hash(), changed.hash());
}

TEST(WireHash, EqualsThePocoStringHashOnThisPlatform)
{
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round)
    {
        std::string text(random() % 40, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 256);
        EXPECT_EQ(wireStringHash(text), static_cast<uint32_t>(Poco::hash(text))) << round;
    }
}

} // namespace
