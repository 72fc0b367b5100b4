#include "App/LogLineFormatter.h"

#include <ctime>

#include <Poco/DateTime.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Timestamp.h>

const char* const LogLineFormatter::kPattern = "%Y-%m-%d %H:%M:%S (%q) %s: %t";

namespace {

// "%Y-%m-%d %H:%M:%S" of the second that `time` falls in, as PatternFormatter writes it.
const std::string& secondText(const Poco::Timestamp& time)
{
    thread_local std::time_t second = 0;
    thread_local std::string text;
    const std::time_t current = time.epochTime();
    if (text.empty() || current != second)
    {
        const Poco::DateTime dateTime(time);
        text.clear();
        Poco::NumberFormatter::append0(text, dateTime.year(), 4);
        text += '-';
        Poco::NumberFormatter::append0(text, dateTime.month(), 2);
        text += '-';
        Poco::NumberFormatter::append0(text, dateTime.day(), 2);
        text += ' ';
        Poco::NumberFormatter::append0(text, dateTime.hour(), 2);
        text += ':';
        Poco::NumberFormatter::append0(text, dateTime.minute(), 2);
        text += ':';
        Poco::NumberFormatter::append0(text, dateTime.second(), 2);
        second = current;
    }
    return text;
}

} // namespace

void LogLineFormatter::setProperty(const std::string& name, const std::string& value)
{
    Poco::PatternFormatter::setProperty(name, value);
    _known = getProperty(PROP_PATTERN) == kPattern && getProperty(PROP_TIMES) == "UTC";
}

void LogLineFormatter::format(const Poco::Message& message, std::string& text)
{
    if (!_known)
    {
        Poco::PatternFormatter::format(message, text);
        return;
    }
    text += secondText(message.getTime());
    text += " (";
    text += getPriorityName(message.getPriority()).at(0);
    text += ") ";
    text += message.getSource();
    text += ": ";
    text += message.getText();
}
