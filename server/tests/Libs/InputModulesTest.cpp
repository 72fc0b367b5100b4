#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/RecordingInputBuilder.h"
#include "Libs/LibJoystick.h"
#include "LuaTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// A prepared script state whose server has a recording back end.
class InputModules : public ::testing::Test
{
protected:
    InputModules() : builder(new RecordingInputBuilder) { script.host().setInput(builder); }

    Lines lines() const { return builder->lines(); }

    ScriptState script;
    Poco::SharedPtr<RecordingInputBuilder> builder;
};

TEST_F(InputModules, StrokePressesModifiersFirstAndReleasesInReverseWithAPause)
{
    ASSERT_EQ("", script.run("libs.keyboard.stroke('a', 'shift', 'b')"));
    EXPECT_EQ((Lines{"keyDown shift", "keyDown a", "keyDown b", "flush", "keyUp b", "keyUp a", "keyUp shift", "flush"}),
              lines());
    const auto pause = builder->entries[4].time - builder->entries[3].time;
    EXPECT_GE(pause, std::chrono::milliseconds(50));

    builder->entries.clear();
    ASSERT_EQ("", script.run("libs.keyboard.stroke()"));
    EXPECT_EQ((Lines{"flush", "flush"}), lines());
}

TEST_F(InputModules, EveryPlainCallIsOneDeliveryAndNamesPassUnchanged)
{
    const struct {
        const char* code;
        Lines expected;
    } cases[] = {
        {"libs.mouse.moveto(10, 20)", {"moveTo 10 20 -1", "flush"}},
        {"libs.mouse.moveto(10, 20, nil)", {"moveTo 10 20 -1", "flush"}},
        {"libs.mouse.moveto(10, 20, 1.9)", {"moveTo 10 20 1", "flush"}},
        {"libs.mouse.moveto(10, 20, 1e300)", {"moveTo 10 20 -1", "flush"}},
        {"libs.mouse.moveby(1.7, -1.7)", {"moveBy 1 -1", "flush"}},
        {"libs.mouse.moveraw(3, '4')", {"moveBy 3 4", "flush"}},
        {"libs.mouse.click()", {"buttonDown left", "buttonUp left", "flush"}},
        {"libs.mouse.click('right', 'left')",
         {"buttonDown right", "buttonUp right", "flush", "buttonDown left", "buttonUp left", "flush"}},
        {"libs.mouse.down() libs.mouse.up()", {"buttonDown left", "flush", "buttonUp left", "flush"}},
        {"libs.mouse.double('Middle')",
         {"buttonDown Middle", "buttonUp Middle", "buttonDown Middle", "buttonUp Middle", "flush"}},
        {"libs.mouse.test()", {"buttonDown left", "buttonUp left", "flush"}},
        {"libs.mouse.vscroll(-2) libs.mouse.hscroll(3)", {"vscroll -2", "flush", "hscroll 3", "flush"}},
        {"libs.mouse.dragbegin() libs.mouse.dragend()", {"dragBegin", "flush", "dragEnd", "flush"}},
        {"libs.mouse.zoomin()", {"keyDown ctrl", "flush", "vscroll 1", "flush", "keyUp ctrl", "flush"}},
        {"libs.keyboard.zoomin()", {"keyDown ctrl", "flush", "vscroll 1", "flush", "keyUp ctrl", "flush"}},
        {"libs.keyboard.zoomout()", {"keyDown ctrl", "flush", "vscroll -1", "flush", "keyUp ctrl", "flush"}},
        {"libs.keyboard.press('a', 'b')", {"keyDown a", "keyUp a", "flush", "keyDown b", "keyUp b", "flush"}},
        {"libs.keyboard.press()", {}},
        {"libs.keyboard.down('Ctrl') libs.keyboard.up(7)", {"keyDown Ctrl", "flush", "keyUp 7", "flush"}},
        {"libs.keyboard.char(65) libs.keyboard.character(65)", {"character 65", "flush", "character 65", "flush"}},
        {"libs.keyboard.text('a\\0b')", {"character 97", "flush"}},
        {"libs.keyboard.test()", {"keyDown lwin", "keyUp lwin", "flush"}},
        {"libs.joystick.look(1, 2) libs.joystick.rotate(3, 4) libs.joystick.throttle(5)",
         {"look 1 2", "flush", "rotate 3 4", "flush", "throttle 5", "flush"}},
        {"libs.digitizer.moveto(1, 2) libs.digitizer.moveby(-1, -2) libs.digitizer.status('down')",
         {"penTo 1 2", "flush", "penBy -1 -2", "flush", "status down", "flush"}},
    };
    for (const auto& c : cases) {
        builder->entries.clear();
        EXPECT_EQ("", script.run(c.code)) << c.code;
        EXPECT_EQ(c.expected, lines()) << c.code;
    }
}

TEST_F(InputModules, LookupsAndPositionAnswerWithoutAFlush)
{
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"libs.keyboard.iskey('none')", "false"},    {"libs.keyboard.iskey('bogus')", "false"},
        {"libs.keyboard.iskey('SHIFT')", "true"},    {"libs.keyboard.iskey('30')", "true"},
        {"libs.keyboard.ismodifier('ctrl')", "true"}, {"libs.keyboard.ismodifier('a')", "false"},
        {"select('#', libs.mouse.position())", "2"},  {"table.concat({libs.mouse.position(2)}, ',')", "0,0"},
        {"libs.joystick.normalize(50, 0, 100, 0, 255)", "128"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
    for (const std::string& line : lines()) EXPECT_NE("flush", line);
}

TEST_F(InputModules, BadArgumentsRaiseAfterWhatCameBeforeWasDelivered)
{
    EXPECT_EQ("caught (...)", script.run("libs.mouse.click('right', {}, 'left')"));
    EXPECT_EQ((Lines{"buttonDown right", "buttonUp right", "flush"}), lines());

    builder->entries.clear();
    for (const char* code : {"libs.keyboard.stroke('ctrl', {})", "libs.keyboard.text()", "libs.mouse.moveto(1)",
                             "libs.joystick.normalize(1, 2, 3, 4)", "libs.digitizer.status()"})
        EXPECT_EQ("caught (...)", script.run(code)) << code;
    EXPECT_TRUE(lines().empty());
}

TEST_F(InputModules, StoppedServerOrNoBackEndGiveErrorsAndNoInput)
{
    script.host().setInput(builder, false);
    for (const char* code : {"libs.mouse.moveto(1, 2)", "libs.keyboard.stroke('a')", "libs.mouse.zoomin()",
                             "libs.keyboard.iskey('a')", "libs.digitizer.status('x')", "libs.joystick.look(1, 1)"})
        EXPECT_EQ("Null pointer", script.run(code)) << code;
    EXPECT_EQ("128", script.eval("libs.joystick.normalize(50, 0, 100, 0, 255)"));

    script.host().setInput(nullptr);
    EXPECT_EQ("Exception: No input builder available", script.run("libs.mouse.click()"));
    EXPECT_EQ("Exception: No input builder available", script.run("libs.keyboard.text('x')"));
    EXPECT_TRUE(lines().empty());

    ScriptState outside(false);
    EXPECT_EQ("Null pointer", outside.run("libs.mouse.click()"));
    outside.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", outside.run("libs.mouse.click()"));
}

TEST(LibJoystick, NormalizeMapsClampsAndRoundsHalfAwayFromZero)
{
    const struct {
        int v, inMin, inMax, outMin, outMax, expected;
    } cases[] = {
        {50, 0, 100, 0, 255, 128},     {-50, -100, 0, -255, 0, -128}, {500, 0, 100, 0, 255, 255},
        {-5, 0, 100, 0, 255, 0},       {7, 5, 5, 0, 10, 0},           {5, 5, 5, 0, 10, 0},
        {50, 0, 100, 10, 0, 10},       {0, 0, 100, 10, 0, 10},        {25, 0, 100, -100, 100, -50},
        {2147483647, -2147483647 - 1, 2147483647, 0, 1000, 1000},    {0, 0, 1, 2147483647, 2147483647, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, LibJoystick::normalize(c.v, c.inMin, c.inMax, c.outMin, c.outMax))
            << c.v << " " << c.inMin << ".." << c.inMax << " -> " << c.outMin << ".." << c.outMax;
}

} // namespace
