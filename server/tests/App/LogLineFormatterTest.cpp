#include <string>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Timestamp.h>

#include "App/LogLineFormatter.h"

namespace
{

std::string formatted(Poco::PatternFormatter& formatter, const Poco::Message& message)
{
    std::string text;
    formatter.format(message, text);
    return text;
}

} // namespace

TEST(LogLineFormatter, WritesExactlyWhatThePatternFormatterWrites)
{
    Poco::AutoPtr<Poco::PatternFormatter> plain = new Poco::PatternFormatter;
    Poco::AutoPtr<Poco::PatternFormatter> fast = new LogLineFormatter;
    for (Poco::PatternFormatter* formatter : {plain.get(), fast.get()})
        formatter->setProperty("pattern", LogLineFormatter::kPattern);

    const Poco::Timestamp::TimeVal second = Poco::Timestamp::resolution();
    const Poco::Timestamp::TimeVal times[] = {
        0,                                  // the epoch
        1797334825 * second,                // 2026-12-15 11:40:25
        1797334825 * second + second - 1,   // its last microsecond
        1797334825 * second + second,       // the next second
        1797334825 * second,                // back: the kept second is not reused
        4102444799 * second,                // 2099-12-31 23:59:59
        951782400 * second,                 // 2000-02-29 00:00:00
    };
    for (Poco::Timestamp::TimeVal time : times)
    {
        for (int priority = Poco::Message::PRIO_FATAL; priority <= Poco::Message::PRIO_TRACE; ++priority)
        {
            Poco::Message message("Connection", "phone: syncing hash (-7)", static_cast<Poco::Message::Priority>(priority));
            message.setTime(Poco::Timestamp(time));
            EXPECT_EQ(formatted(*plain, message), formatted(*fast, message)) << time << " " << priority;
        }
    }
    Poco::Message message("Engine", "initialized (production release 2574)", Poco::Message::PRIO_INFORMATION);
    message.setTime(Poco::Timestamp(1797334825 * second));
    EXPECT_EQ("2026-12-15 11:40:25 (I) Engine: initialized (production release 2574)", formatted(*fast, message));
}

TEST(LogLineFormatter, LeavesOtherSettingsToThePatternFormatter)
{
    Poco::Message message("Source", "text", Poco::Message::PRIO_WARNING);
    message.setTime(Poco::Timestamp(0));
    for (const char* times : {"UTC", "local"})
    {
        Poco::AutoPtr<Poco::PatternFormatter> plain = new Poco::PatternFormatter;
        Poco::AutoPtr<Poco::PatternFormatter> fast = new LogLineFormatter;
        for (Poco::PatternFormatter* formatter : {plain.get(), fast.get()})
        {
            formatter->setProperty("pattern", LogLineFormatter::kPattern);
            formatter->setProperty("times", times);
        }
        EXPECT_EQ(formatted(*plain, message), formatted(*fast, message)) << times;
        fast->setProperty("pattern", "%p: %t");
        EXPECT_EQ("Warning: text", formatted(*fast, message));
    }
}
