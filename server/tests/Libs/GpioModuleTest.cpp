#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Fakes/FakeGpioTree.h"
#include "Libs/LibGPIO.h"
#include "LuaTestSupport.h"

namespace {

class GpioModuleTest : public ::testing::Test
{
protected:
    GpioModuleTest() { script->context()->libs().gpio().setPaths(tree.root(), tree.cpuInfo()); }

    FakeGpioTree tree;
    std::unique_ptr<ScriptState> script = std::make_unique<ScriptState>();
};

TEST_F(GpioModuleTest, PinsAreMappedOnlyAfterMap)
{
    EXPECT_EQ("error: Exception: no pin mapped for name: GPIO17", script->eval("libs.gpio.name('GPIO17')"));
    ASSERT_EQ("", script->run("libs.gpio.map('pi')"));
    const struct
    {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"libs.gpio.name('GPIO17')", "17"},
        {"libs.gpio.name('sda')", "2"},
        {"libs.gpio.header(33)", "28"},
        {"libs.gpio.index('0')", "17"},
        {"libs.gpio.index(1.9)", "18"},
        {"libs.gpio.header(1)", "error: Exception: no pin mapped for header: 1"},
        {"require('gpio') == libs.gpio", "true"},
        {"gpio", "nil"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, script->eval(c.expression)) << c.expression;
    // Another board empties the maps without an error.
    EXPECT_EQ("", script->run("libs.gpio.map('arduino')"));
    EXPECT_EQ("error: Exception: no pin mapped for index: 0", script->eval("libs.gpio.index(0)"));
}

TEST_F(GpioModuleTest, CapturedPinsTakeDirectionsAndLevels)
{
    tree.addPin(17);
    ASSERT_EQ("", script->run("libs.gpio.capture(17)"));
    EXPECT_EQ("17", FakeGpioTree::read(tree.root() + "/export"));
    EXPECT_EQ("Exception: pin 17 is already captured", script->run("libs.gpio.capture(17)"));

    const struct
    {
        const char* call;
        const char* file;
        const char* content;
    } cases[] = {
        {"libs.gpio.out(17)", "direction", "out"},
        {"libs.gpio['in'](17)", "direction", "in"},
        {"libs.gpio.direction(17, 'both')", "direction", "both"},
        {"libs.gpio.high(17)", "value", "1"},
        {"libs.gpio.low(17)", "value", "0"},
        {"libs.gpio.set(17, 0)", "value", "1"},  // the number 0 is true in Lua
        {"libs.gpio.set(17, nil)", "value", "0"},
        {"libs.gpio.set(17, 'x')", "value", "1"},
        {"libs.gpio.set(17)", "value", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ("", script->run(c.call)) << c.call;
        EXPECT_EQ(c.content, FakeGpioTree::read(tree.pinFile(17, c.file))) << c.call;
    }
    EXPECT_EQ("false", script->eval("libs.gpio.get(17)"));
    EXPECT_EQ("true", script->eval("(function() libs.gpio.high(17) return libs.gpio.get(17) end)()"));

    EXPECT_EQ("", script->run("libs.gpio.release(17) libs.gpio.releaseall()"));
    EXPECT_EQ("Exception: pin 17 is already released", script->run("libs.gpio.release(17)"));
}

TEST_F(GpioModuleTest, FailuresReachTheScriptWithTheirText)
{
    const std::string value = tree.pinFile(5, "value");
    const struct
    {
        const char* call;
        std::string error;
    } cases[] = {
        {"libs.gpio.high(5)", "Exception: gpio write failed: " + value},
        {"libs.gpio.set(5, true)", "Exception: gpio write failed: " + value},
        {"libs.gpio.out(5)", "Exception: gpio write failed: " + tree.pinFile(5, "direction")},
        {"libs.gpio.get(5)", "Exception: gpio read failed: " + value},
        {"libs.gpio.capture('five')", "caught (...)"},
        {"libs.gpio.direction(5)", "caught (...)"},
        {"libs.gpio.map()", "caught (...)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, script->run(c.call)) << c.call;

    ScriptState outside(false);
    outside.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", outside.run("libs.gpio.low(5)"));
}

TEST_F(GpioModuleTest, EndOfTheInstanceReleasesItsPinsInCaptureOrder)
{
    tree.recordUnexports();
    ASSERT_EQ("", script->run("libs.gpio.capture(18) libs.gpio.capture(17)"));
    script.reset();
    EXPECT_EQ("1817", tree.unexports());
}

} // namespace
