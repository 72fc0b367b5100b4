#pragma once

#include <atomic>
#include <string>

#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

// The formatter of the log lines. Poco's pattern formatter works out the calendar
// date and time of every message, and each line is formatted twice (for the file
// and for the buffer); this one keeps the text of the current second per thread.
// For the pattern kPattern with UTC times it writes exactly what PatternFormatter
// writes; any other setting is left to PatternFormatter. Any thread.
class LogLineFormatter : public Poco::PatternFormatter
{
public:
    static const char* const kPattern;

    void format(const Poco::Message& message, std::string& text) override;
    void setProperty(const std::string& name, const std::string& value) override;

private:
    std::atomic<bool> _known{false};  // the pattern is kPattern and the times UTC
};
