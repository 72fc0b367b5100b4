// The record cases that both object forms must carry alike.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Model/Records.h"
#include "ModelTestSupport.h"

using namespace model_test;

namespace {

struct RecordCase
{
    const char* name;
    Packet packet;
};

std::vector<RecordCase> recordCases()
{
    std::vector<RecordCase> cases;
    cases.push_back({"empty", Packet()});

    Packet scalars;
    scalars.setID("remote.id").setAction(static_cast<char>(200)).setSecurity(0).setVersion(-2);
    scalars.setKeepAlive(false).setHash(INT32_MIN).setPID(INT32_MAX).setRequest(-128).setResponse(127);
    cases.push_back({"scalars and negative bytes", scalars});

    Packet text;
    text.setID("Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5");
    text.setPassword("quote\" backslash\\ tab\t newline\n \x01");
    text.setSource("");
    cases.push_back({"non-ASCII and escaped text", text});

    Packet nestedEmpty;
    nestedEmpty.setCapabilities(Capabilities()).setLayout(Layout()).setRemotes(RemoteList());
    Action run;
    run.setExtras(Extras());
    nestedEmpty.setRun(run);
    cases.push_back({"present empty records", nestedEmpty});

    Packet lists;
    lists.setLayouts({});
    RemoteList remotes;
    remotes.setRemotes({RemoteInfo(), RemoteInfo()});
    lists.setRemotes(remotes);
    Extras extras;
    Extra positional;
    positional.setValue("1");
    Extra named;
    named.setKey("speed").setValue("fast");
    extras.setValues({positional, named});
    Action withArguments;
    withArguments.setName("play").setTarget("media").setExtras(extras).setIcon(static_cast<char>(-1));
    lists.setRun(withArguments);
    cases.push_back({"lists empty and not", lists});

    Packet nested;
    Control leaf;
    leaf.setID("leaf").setImage(bytesOf({0, 1, 0x7F, 0x80, 0xFF, 0})).setOnTap(withArguments);
    Control middle;
    middle.setChildren({leaf, Control(), leaf}).setLight(Theme()).setX(-5);
    Control top;
    top.setChildren({middle}).setType(static_cast<char>(0xC8)).setChecked(true);
    Layout layout;
    Theme dark;
    dark.setNormal("#000").setColor("black");
    layout.setControls({top, leaf}).setDark(dark).setDefault(middle).setID("layout");
    nested.setLayout(layout).setLayouts({layout, Layout()});
    cases.push_back({"nested controls with data", nested});

    Packet icon;
    RemoteInfo info;
    ByteVector bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    info.setIcon(bytes).setHidden(true).setTags(RemoteTags()).setIR(IRCode());
    RemoteList oneRemote;
    oneRemote.setHash(1).setRemotes({info});
    icon.setRemotes(oneRemote);
    cases.push_back({"remote icon data", icon});

    cases.push_back({"every field of every record", everyFieldPacket()});
    return cases;
}

template <class Form>
class RecordForms : public testing::Test
{
};

using Forms = testing::Types<BinaryForm, JsonForm>;

class FormNames
{
public:
    template <class Form>
    static std::string GetName(int)
    {
        return Form::kName;
    }
};

TYPED_TEST_SUITE(RecordForms, Forms, FormNames);

// A record read back writes the same bytes in both forms and hashes alike.
TYPED_TEST(RecordForms, RoundTripKeepsEveryRecord)
{
    for (const RecordCase& c : recordCases())
    {
        const std::string encoded = TypeParam::encode(c.packet);
        const Packet read = TypeParam::template decode<Packet>(encoded);
        EXPECT_EQ(TypeParam::encode(read), encoded) << c.name;
        EXPECT_EQ(BinaryForm::encode(read), BinaryForm::encode(c.packet)) << c.name;
        EXPECT_EQ(read.hash(), c.packet.hash()) << c.name;
    }
}

TYPED_TEST(RecordForms, OtherRecordsRoundTripAsRoots)
{
    const Packet packet = everyFieldPacket();
    const Layout& layout = packet.getLayout();
    EXPECT_EQ(TypeParam::encode(TypeParam::template decode<Layout>(TypeParam::encode(layout))),
              TypeParam::encode(layout));
    const RemoteList& remotes = packet.getRemotes();
    EXPECT_EQ(TypeParam::encode(TypeParam::template decode<RemoteList>(TypeParam::encode(remotes))),
              TypeParam::encode(remotes));
}

// Members in reverse field order, unknown members and wrongly cased keys.
TYPED_TEST(RecordForms, ReadsMembersInAnyOrderAndSkipsUnknownOnes)
{
    typename TypeParam::Writer w;
    ObjectWriter& writer = w.writer;
    writer.writeTag(1);
    writer.writeString("Platform", "linux");
    Action run;
    run.setName("go");
    Action::writeNamed("Run", run, writer);
    writer.writeTag(2);
    writer.writeName("Foo");
    writer.writeTag(6);
    writer.writeName("Bar");
    writer.writeTag(2);
    writer.writeName("");
    writer.writeString("ID", "inner");
    writer.writeTag(0);
    writer.writeTag(0);
    writer.writeTag(0);
    writer.writeString("id", "lower");
    writer.writeInt("Version", 10);
    writer.writeByte("Action", 7);
    writer.writeDouble("Ratio", 0.5);
    writer.writeTag(0);

    const Packet packet = TypeParam::template decode<Packet>(w.text());
    Packet expected;
    expected.setAction(7).setVersion(10).setRun(run).setPlatform("linux");
    EXPECT_EQ(BinaryForm::encode(packet), BinaryForm::encode(expected));
}

TYPED_TEST(RecordForms, PresentEmptyListReadsBackPresent)
{
    Extras extras;
    extras.setValues({});
    const Extras read = TypeParam::template decode<Extras>(TypeParam::encode(extras));
    EXPECT_TRUE(read.hasValues());
    EXPECT_TRUE(read.getValues().empty());
    EXPECT_EQ(read.hash(), 0xCAFA546Au);
}

} // namespace
