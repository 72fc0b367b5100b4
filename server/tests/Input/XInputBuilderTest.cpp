#include <climits>
#include <memory>

#include <gtest/gtest.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/FakeXCalls.h"
#include "Input/XInputBuilder.h"

namespace {

using Lines = std::vector<std::string>;

class XBuilderFixture : public ::testing::Test
{
protected:
    std::unique_ptr<XInputBuilder> make()
    {
        auto builder = std::make_unique<XInputBuilder>(std::make_unique<FakeXCalls>(x));
        builder->setCharacterDelay(0);
        x.lines.clear();
        return builder;
    }

    FakeXCalls::Shared x;
};

Lines pairs(const std::string& button, int times)
{
    Lines lines;
    for (int i = 0; i < times; ++i) {
        lines.push_back("button " + button + " down");
        lines.push_back("button " + button + " up");
    }
    return lines;
}

}  // namespace

TEST_F(XBuilderFixture, ScrollPressesAWheelButtonPerStep)
{
    auto builder = make();
    struct Row
    {
        bool vertical;
        int amount;
        Lines lines;
    };
    const Row rows[] = {{true, 3, pairs("4", 3)},  {true, -2, pairs("5", 2)}, {true, 0, {}},
                        {false, 1, pairs("7", 1)}, {false, -1, pairs("6", 1)}};
    for (const Row& row : rows) {
        x.lines.clear();
        if (row.vertical)
            builder->verticalScroll(row.amount);
        else
            builder->horizontalScroll(row.amount);
        EXPECT_EQ(row.lines, x.lines) << row.amount;
    }
}

TEST_F(XBuilderFixture, HugeScrollAmountsAreClampedWithAWarning)
{
    auto builder = make();
    LogCapture log("XInputBuilder");
    builder->verticalScroll(INT_MIN);
    EXPECT_EQ(pairs("5", XInputBuilder::kMaxScrollSteps), x.lines);
    x.lines.clear();
    builder->horizontalScroll(INT_MAX);
    EXPECT_EQ(pairs("7", XInputBuilder::kMaxScrollSteps), x.lines);
    EXPECT_EQ(2u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
}

TEST_F(XBuilderFixture, KeysButtonsAndMovesBecomeXTestRequests)
{
    auto builder = make();
    builder->keyPress("a").keyDown("Enter").click("left").doubleClick("back").moveTo(100, 200, 3).moveRaw(-5, 6);
    builder->dragBegin().dragEnd().joystickLook(1, 1).digitizerMoveBy(1, 1).flush();
    const Lines expected = {"key 38 down", "key 38 up",     "key 36 down",     "button 1 down", "button 1 up",
                            "button 8 down", "button 8 up", "button 8 down",   "button 8 up",   "motion -1 100 200",
                            "relative -5 6", "flush"};
    EXPECT_EQ(expected, x.lines);
    EXPECT_EQ(0, builder->position(0));
}

// Keycode 0 or a button outside 1..255 draws a protocol error from the X server.
TEST_F(XBuilderFixture, KeysAndButtonsTheDisplayCannotPressAreSkipped)
{
    auto builder = make();
    LogCapture log("XInputBuilder");
    builder->keyDown("nonsense").keyUp("f35").buttonDown("none").buttonUp("0").buttonDown("256").click("9");
    EXPECT_EQ(pairs("9", 1), x.lines);
    EXPECT_EQ(5u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
}

TEST_F(XBuilderFixture, CharactersBindTheFreeKeycodeWithShiftForCapitals)
{
    auto builder = make();
    builder->character(0xE9);
    EXPECT_EQ((Lines{"map 255 0xe9", "key 255 down", "key 255 up", "flush"}), x.lines);
    x.lines.clear();
    builder->character(0xC9).character(0x41).character(0x31);
    const Lines expected = {"map 255 0xc9", "key 50 down", "key 255 down", "key 255 up", "key 50 up", "flush",
                            "map 255 0x41", "key 50 down", "key 255 down", "key 255 up", "key 50 up", "flush",
                            "map 255 0x31", "key 255 down", "key 255 up",  "flush"};
    EXPECT_EQ(expected, x.lines);
    x.lines.clear();
    builder->character(0x300);
    EXPECT_EQ("map 255 0xfe50", x.lines.at(0));
    x.lines.clear();
    builder->character(0x4E2D).character(0x2030).character(0).character(-1).character(0x110000);
    EXPECT_TRUE(x.lines.empty());
    // The binding is cleared when the builder goes.
    builder.reset();
    EXPECT_EQ((Lines{"map 255 0x0", "flush", "close"}), x.lines);
    EXPECT_FALSE(x.errorHandlerInstalled);
}

TEST_F(XBuilderFixture, TextTypesEachCharacterAndWaitsAfterEach)
{
    auto builder = make();
    builder->setCharacterDelay(XInputBuilder::kCharacterDelayMicroseconds);
    const auto start = std::chrono::steady_clock::now();
    builder->text("\xC3\xA9\xC3\xBC");  // two characters
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ("map 255 0xfc", x.lines.at(4));
}

TEST_F(XBuilderFixture, WithoutAFreeKeycodeCharactersAreSkippedWithOneWarning)
{
    x.freeKeycode = 0;
    auto builder = make();
    LogCapture log("XInputBuilder");
    builder->text("ab");
    EXPECT_TRUE(x.lines.empty());
    EXPECT_EQ(1u, log.channel().texts(Poco::Message::PRIO_WARNING).size());
    builder.reset();
    EXPECT_EQ((Lines{"close"}), x.lines);  // nothing to clear
}

TEST_F(XBuilderFixture, WithoutADisplayEveryOperationDoesNothing)
{
    x.noDisplay = true;
    LogCapture log("XInputBuilder");
    auto builder = make();
    EXPECT_FALSE(builder->isAvailable());
    EXPECT_EQ((Lines{"xdisplay: 0"}), log.channel().texts(Poco::Message::PRIO_TRACE));
    builder->keyPress("a").character('a').text("abc").moveTo(1, 2, 0).moveBy(1, 1).click("left");
    builder->verticalScroll(3).horizontalScroll(-3).flush();
    builder.reset();
    EXPECT_TRUE(x.lines.empty());
    EXPECT_FALSE(x.errorHandlerInstalled);
}
