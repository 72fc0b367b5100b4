#include <string>

#include <gtest/gtest.h>

#include "Fakes/CapturingChannel.h"
#include "LuaTestSupport.h"

namespace {

TEST(LogModule, WritesTheFirstTextAtEachPriorityOnLibLog)
{
    ScriptState script;
    LogCapture capture("LibLog");
    ASSERT_EQ("", script.run("libs.log.trace('t') libs.log.info(5) libs.log.warn('w', 'ignored') "
                             "libs.log.error('e\\0hidden')"));
    const auto messages = capture.channel().messages();
    ASSERT_EQ(4u, messages.size());
    const struct {
        const char* text;
        Poco::Message::Priority priority;
    } expected[] = {
        {"t", Poco::Message::PRIO_TRACE},
        {"5", Poco::Message::PRIO_INFORMATION},
        {"w", Poco::Message::PRIO_WARNING},
        {"e", Poco::Message::PRIO_ERROR},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(expected[i].text, messages[i].getText());
        EXPECT_EQ(expected[i].priority, messages[i].getPriority());
        EXPECT_EQ("LibLog", messages[i].getSource());
    }
}

TEST(LogModule, TraceIsDroppedBelowTraceLevel)
{
    ScriptState script;
    LogCapture capture("LibLog");
    Poco::Logger::get("LibLog").setLevel(Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ("", script.run("libs.log.trace('quiet') libs.log.info('loud')"));
    EXPECT_EQ(std::vector<std::string>({"loud"}), capture.channel().texts());
}

TEST(LogModule, BadArgumentsAndMissingContextsBecomeLuaErrors)
{
    ScriptState script;
    for (const char* call : {"libs.log.info()", "libs.log.trace({})", "libs.log.warn(nil)", "libs.log.error(true)"})
        EXPECT_EQ("caught (...)", script.run(call)) << call;

    ScriptState outside(false);
    outside.run("context = nil");
    const std::string noContext = "Exception: context not available at current execution state";
    EXPECT_EQ(noContext, outside.run("libs.log.info()"));
    EXPECT_EQ(noContext, outside.run("libs.log.warn('x')"));
    EXPECT_EQ("caught (...)", outside.run("libs.log.warn()"));
}

TEST(ScreenModule, CapturesNothingAndCountsNoMonitors)
{
    ScriptState script;
    const struct {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"libs.screen.monitors()", "0"},
        {"(function() local c = libs.screen.capture() return c.x..c.y..c.w..c.h..tostring(c.image) end)()", "0000nil"},
        {"(function() local c = libs.screen.capture(10, 20, 300, 200, true, 2) "
         "return c.x..','..c.y..','..c.w..','..c.h..tostring(c.image) end)()",
         "10,20,300,200nil"},
        {"(function() local c = libs.screen.capture(1, 2, 3) return c.x..c.y..c.w..c.h end)()", "0000"},
        {"libs.screen.capture('a', 2, 3, 4)", "error: caught (...)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, script.eval(c.expression)) << c.expression;
    ScriptState outside(false);
    outside.run("context = nil");
    EXPECT_EQ("error: Exception: context not available at current execution state",
              outside.eval("libs.screen.capture()"));
}

} // namespace
