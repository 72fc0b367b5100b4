#include <cstring>
#include <functional>

#include <fcntl.h>
#include <linux/uinput.h>

#include <gtest/gtest.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/RecordingUInputCalls.h"
#include "Input/UInput.h"
#include "Input/UInputInputBuilder.h"
#include "Util/ErrorText.h"

namespace {

struct Event
{
    int type;
    int code;
    int value;
    bool operator==(const Event& other) const
    {
        return type == other.type && code == other.code && value == other.value;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

// The events written to one descriptor, each checked to be a 24-byte input_event
// with a zero time stamp.
std::vector<Event> eventsOn(const RecordingUInputCalls& calls, int fd)
{
    std::vector<Event> events;
    for (const auto& call : calls.only("write", fd)) {
        EXPECT_EQ(24u, call.bytes.size());
        if (call.bytes.size() != 24)
            continue;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(0, call.bytes[i]) << "time stamp byte " << i;
        std::uint16_t type, code;
        std::int32_t value;
        std::memcpy(&type, &call.bytes[16], 2);
        std::memcpy(&code, &call.bytes[18], 2);
        std::memcpy(&value, &call.bytes[20], 4);
        events.push_back({type, code, value});
    }
    return events;
}

constexpr int kKeyboardFd = 3;
constexpr int kPointerFd = 4;

class UInputFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(device.open());
        calls.clear();
    }
    std::vector<Event> flushed()
    {
        builder.flush();
        return eventsOn(calls, kKeyboardFd);
    }

    RecordingUInputCalls calls;
    UInput device{calls};
    UInputInputBuilder builder{device};
};

}  // namespace

TEST(UInput, OpenDeclaresTheKeyboardAndMouseThenTheAbsolutePointer)
{
    RecordingUInputCalls calls;
    UInput device(calls);
    ASSERT_TRUE(device.open());
    EXPECT_TRUE(device.hasPointer());

    const auto& all = calls.calls();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ("open", all[0].what);
    EXPECT_EQ("/dev/uinput", all[0].path);
    EXPECT_EQ(O_WRONLY | O_NONBLOCK | O_CLOEXEC, all[0].flags);

    std::vector<std::pair<unsigned long, unsigned long>> expected = {
        {UI_SET_EVBIT, 1}, {UI_SET_EVBIT, 0}, {UI_SET_EVBIT, 2}, {UI_SET_EVBIT, 3},
        {UI_SET_RELBIT, 0}, {UI_SET_RELBIT, 1}, {UI_SET_RELBIT, 8}, {UI_SET_RELBIT, 6}};
    for (unsigned long key = 0; key < 256; ++key)
        expected.push_back({UI_SET_KEYBIT, key});
    for (unsigned long button : {272ul, 274ul, 273ul})
        expected.push_back({UI_SET_KEYBIT, button});
    std::vector<std::pair<unsigned long, unsigned long>> requests;
    size_t i = 1;
    for (; i < all.size() && all[i].what == "ioctl"; ++i) {
        EXPECT_EQ(kKeyboardFd, all[i].fd);
        requests.push_back({all[i].request, all[i].argument});
    }
    EXPECT_EQ(expected, requests);

    // The device record, then the creation.
    ASSERT_LT(i + 1, all.size());
    ASSERT_EQ("write", all[i].what);
    ASSERT_EQ(1116u, all[i].bytes.size());
    uinput_user_dev record;
    std::memcpy(&record, all[i].bytes.data(), sizeof record);
    EXPECT_STREQ("uinput-zelvoremote", record.name);
    for (size_t b = std::strlen("uinput-zelvoremote"); b < UINPUT_MAX_NAME_SIZE; ++b)
        EXPECT_EQ(0, record.name[b]);
    EXPECT_EQ(BUS_USB, record.id.bustype);
    EXPECT_EQ(0x9512, record.id.vendor);
    EXPECT_EQ(0x9512, record.id.product);
    EXPECT_EQ(1, record.id.version);
    EXPECT_EQ(0u, record.ff_effects_max);
    for (int axis = 0; axis < ABS_CNT; ++axis)
        EXPECT_EQ(0, record.absmax[axis] | record.absmin[axis] | record.absfuzz[axis] | record.absflat[axis]);
    EXPECT_EQ("ioctl", all[i + 1].what);
    EXPECT_EQ(UI_DEV_CREATE, all[i + 1].request);

    // The second device: absolute axes spanning the screen, with mouse buttons.
    const auto pointerWrites = calls.only("write", kPointerFd);
    ASSERT_EQ(1u, pointerWrites.size());
    std::memcpy(&record, pointerWrites[0].bytes.data(), sizeof record);
    EXPECT_EQ(UInput::kDefaultWidth - 1, record.absmax[ABS_X]);
    EXPECT_EQ(UInput::kDefaultHeight - 1, record.absmax[ABS_Y]);
    std::vector<std::pair<unsigned long, unsigned long>> pointerRequests;
    for (const auto& call : calls.only("ioctl", kPointerFd))
        pointerRequests.push_back({call.request, call.argument});
    const std::vector<std::pair<unsigned long, unsigned long>> expectedPointer = {
        {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_SYN}, {UI_SET_EVBIT, EV_ABS}, {UI_SET_ABSBIT, ABS_X},
        {UI_SET_ABSBIT, ABS_Y}, {UI_SET_KEYBIT, BTN_LEFT}, {UI_SET_KEYBIT, BTN_MIDDLE}, {UI_SET_KEYBIT, BTN_RIGHT},
        {UI_DEV_CREATE, 0}};
    EXPECT_EQ(expectedPointer, pointerRequests);
}

TEST(UInput, FallsBackToTheSecondNodeAndLogsWhy)
{
    LogCapture log("UInput");
    RecordingUInputCalls calls;
    calls.failOpen = {"/dev/uinput"};
    UInput device(calls);
    ASSERT_TRUE(device.open());
    EXPECT_EQ("/dev/input/uinput", calls.only("open")[1].path);
    const std::vector<std::string> expected = {
        systemErrorText("could not open uinput module", ENOENT),
        "could not open /dev/uinput, trying /dev/input/uinput instead", "uinput module opened successfully",
        "enabling uinput features", "creating uinput device"};
    EXPECT_EQ(expected, log.channel().texts());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, log.channel().messages()[0].getPriority());
}

TEST(UInput, NoNodeLeavesTheDeviceClosedAndSilent)
{
    LogCapture log("UInput");
    RecordingUInputCalls calls;
    calls.failOpen = {"/dev/uinput", "/dev/input/uinput"};
    UInput device(calls);
    EXPECT_FALSE(device.open());
    const auto texts = log.channel().texts();
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ("make sure uinput is installed (modprobe)", texts[3]);
    calls.clear();
    input_event event{};
    device.write(event);
    device.close();
    EXPECT_TRUE(calls.calls().empty());
}

TEST(UInput, AFailingDeclarationOrCreationEndsTheOpen)
{
    for (unsigned long request : {static_cast<unsigned long>(UI_SET_KEYBIT), static_cast<unsigned long>(UI_DEV_CREATE)}) {
        RecordingUInputCalls calls;
        calls.failRequest = request;
        UInput device(calls);
        EXPECT_FALSE(device.open());
        EXPECT_FALSE(device.isOpen());
        EXPECT_EQ(1u, calls.only("close").size());  // the descriptor is not left open
    }
    RecordingUInputCalls calls;
    calls.failWritesOfSize = sizeof(uinput_user_dev);
    UInput device(calls);
    EXPECT_FALSE(device.open());
}

TEST(UInput, WithoutTheSecondDeviceMovesToAPositionWarnOnce)
{
    RecordingUInputCalls calls;
    calls.failOpensAfter = 1;
    UInput device(calls);
    ASSERT_TRUE(device.open());
    EXPECT_FALSE(device.hasPointer());
    calls.clear();
    LogCapture log("UInputInputBuilder");
    UInputInputBuilder builder(device);
    builder.moveTo(1, 2, 0).moveTo(3, 4, 0).flush();
    EXPECT_EQ(1u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
    const std::vector<Event> expected = {{EV_ABS, ABS_X, 1}, {EV_ABS, ABS_Y, 2}, {EV_ABS, ABS_X, 3},
                                         {EV_ABS, ABS_Y, 4}, {EV_SYN, SYN_REPORT, 0}};
    EXPECT_EQ(expected, eventsOn(calls, kKeyboardFd));
}

TEST(UInput, ClosingTwiceDestroysOnce)
{
    LogCapture log("UInput");
    RecordingUInputCalls calls;
    {
        UInput device(calls);
        ASSERT_TRUE(device.open());
        calls.clear();
        device.close();
        device.close();
    }
    EXPECT_EQ(2u, calls.only("close").size());  // one per device
    int destroys = 0;
    for (const auto& call : calls.only("ioctl"))
        destroys += call.request == UI_DEV_DESTROY;
    EXPECT_EQ(2, destroys);
    EXPECT_TRUE(log.channel().texts(Poco::Message::PRIO_WARNING).empty());
}

TEST(UInput, AFailedDestroyWarnsAndStillCloses)
{
    LogCapture log("UInput");
    RecordingUInputCalls calls;
    UInput device(calls);
    ASSERT_TRUE(device.open());
    calls.failRequest = UI_DEV_DESTROY;
    device.close();
    EXPECT_EQ(2u, calls.only("close").size());
    EXPECT_EQ(2u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
    EXPECT_FALSE(device.isOpen());
}

TEST_F(UInputFixture, FlushWritesQueuedEventsThenOneReport)
{
    EXPECT_EQ((std::vector<Event>{{EV_SYN, SYN_REPORT, 0}}), flushed());

    calls.clear();
    builder.keyPress("a");
    EXPECT_TRUE(calls.calls().empty());  // nothing before flush
    EXPECT_EQ((std::vector<Event>{{EV_KEY, 30, 1}, {EV_KEY, 30, 0}, {EV_SYN, 0, 0}}), flushed());
    EXPECT_TRUE(builder.queued().empty());
}

TEST_F(UInputFixture, OperationsQueueTheirEvents)
{
    struct Row
    {
        std::function<void(InputBuilder&)> operation;
        std::vector<Event> events;
    };
    const Row rows[] = {
        {[](InputBuilder& b) { b.verticalScroll(3); }, {{EV_REL, REL_WHEEL, 3}}},
        {[](InputBuilder& b) { b.verticalScroll(0); }, {{EV_REL, REL_WHEEL, 0}}},
        {[](InputBuilder& b) { b.horizontalScroll(-2); }, {{EV_REL, REL_HWHEEL, -2}}},
        {[](InputBuilder& b) { b.moveBy(5, 0); }, {{EV_REL, REL_X, 5}, {EV_REL, REL_Y, 0}}},
        {[](InputBuilder& b) { b.moveRaw(-1, 7); }, {{EV_REL, REL_X, -1}, {EV_REL, REL_Y, 7}}},
        {[](InputBuilder& b) { b.buttonDown("left"); }, {{EV_KEY, 272, 1}}},
        {[](InputBuilder& b) { b.doubleClick("right"); },
         {{EV_KEY, 273, 1}, {EV_KEY, 273, 0}, {EV_KEY, 273, 1}, {EV_KEY, 273, 0}}},
        {[](InputBuilder& b) { b.keyDown("Shift"); }, {{EV_KEY, 42, 1}}},
        {[](InputBuilder& b) { b.keyDown("30"); }, {{EV_KEY, 30, 1}}},
        {[](InputBuilder& b) { b.keyDown("1"); }, {{EV_KEY, 2, 1}}},
        {[](InputBuilder& b) { b.keyUp("no such key"); }, {{EV_KEY, 65535, 0}}},
        {[](InputBuilder& b) {
             b.dragBegin().dragEnd().joystickLook(1, 2).joystickRotate(3, 4).joystickThrottle(5);
             b.digitizerStatus("x").digitizerMoveTo(1, 1).digitizerMoveBy(2, 2);
         },
         {}},
    };
    for (const Row& row : rows) {
        calls.clear();
        row.operation(builder);
        std::vector<Event> expected = row.events;
        expected.push_back({EV_SYN, SYN_REPORT, 0});
        EXPECT_EQ(expected, flushed());
    }
    EXPECT_EQ(0, builder.position(0));
}

TEST_F(UInputFixture, TextTypesEachCodePointWithShiftForCapitals)
{
    builder.text("Hi!\xC5\x81 \xFF");  // U+0141 and a malformed byte have no key
    const std::vector<Event> expected = {
        {EV_KEY, 42, 1}, {EV_KEY, 35, 1}, {EV_KEY, 35, 0}, {EV_KEY, 42, 0},  // H
        {EV_KEY, 23, 1}, {EV_KEY, 23, 0},                                    // i
        {EV_KEY, 42, 1}, {EV_KEY, 2, 1},  {EV_KEY, 2, 0},  {EV_KEY, 42, 0},  // ! is Shift+1
        {EV_KEY, 57, 1}, {EV_KEY, 57, 0},                                    // space
        {EV_SYN, 0, 0}};
    EXPECT_EQ(expected, flushed());

    calls.clear();
    builder.character(0x141);
    EXPECT_EQ((std::vector<Event>{{EV_SYN, 0, 0}}), flushed());
}

TEST_F(UInputFixture, MovesToAPositionGoToThePointerDeviceInOrder)
{
    builder.keyDown("a").moveTo(100, 200, 3).click("left").flush();
    // Each device's events are reported before the other device's follow, so the
    // click lands where the move went.
    std::vector<std::pair<int, Event>> written;
    for (const auto& call : calls.only("write")) {
        RecordingUInputCalls one;
        one.write(call.fd, call.bytes.data(), call.bytes.size());
        written.push_back({call.fd, eventsOn(one, call.fd).at(0)});
    }
    const std::vector<std::pair<int, Event>> expected = {
        {kKeyboardFd, {EV_KEY, 30, 1}},    {kKeyboardFd, {EV_SYN, 0, 0}},     {kPointerFd, {EV_ABS, ABS_X, 100}},
        {kPointerFd, {EV_ABS, ABS_Y, 200}}, {kPointerFd, {EV_SYN, 0, 0}},      {kKeyboardFd, {EV_KEY, 272, 1}},
        {kKeyboardFd, {EV_KEY, 272, 0}},   {kKeyboardFd, {EV_SYN, 0, 0}}};
    EXPECT_EQ(expected, written);
}

TEST_F(UInputFixture, AFailedWriteWarnsAndTheRestIsWritten)
{
    LogCapture log("UInput");
    calls.failWritesOfSize = 24;
    builder.keyPress("b").flush();
    EXPECT_EQ(3u, calls.only("write").size());
    EXPECT_EQ(3u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
    EXPECT_EQ("could not send uinput event", log.channel().texts()[0]);
    EXPECT_TRUE(builder.queued().empty());
}
