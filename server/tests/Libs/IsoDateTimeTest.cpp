#include "Libs/IsoDateTime.h"

#include <string>

#include <gtest/gtest.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>

namespace {

const char* const kRefused = "refused";

std::string utcText(const Poco::DateTime& time)
{
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S.%F");
}

// What Poco's own reader of the timer's format makes of the text, in UTC.
std::string pocoReads(const std::string& text)
{
    Poco::DateTime time;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse("%Y-%m-%dT%H:%M:%S%z", text, time, zone)) return kRefused;
    time.makeUTC(zone);
    return utcText(time);
}

std::string weRead(const std::string& text)
{
    try {
        return utcText(parseIsoDateTime(text));
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("date/time needs to be in ISO8601 format", e.message()) << text;
        return kRefused;
    }
}

// Both columns: what Poco's reader gives (checked against the installed Poco, so a
// different Poco shows here first) and what the timer reads.
TEST(IsoDateTime, ReadsWhatPocosReaderReadsAndMendsWhereItMisreads)
{
    const struct {
        const char* text;
        const char* poco;
        const char* ours;
    } cases[] = {
        // Texts Poco reads right: read the same.
        {"2036-12-16T10:00:00", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16 10:00:00", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16T10:00:00 GMT", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16T10:00:00UTC", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16T10:00:00CEST", "2036-12-16T08:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:00:00 AKDT", "2036-12-16T18:00:00.000000", "2036-12-16T18:00:00.000000"},
        {"2036-12-16T10:00:00GMT+2", "2036-12-16T08:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16t10:00:00", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-1-6T1:2:3Z", "2036-01-06T01:02:03.000000", "2036-01-06T01:02:03.000000"},
        {"2036-12-16T10:00", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16T10:00Z", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16", "2036-12-16T00:00:00.000000", "2036-12-16T00:00:00.000000"},
        {"2036-12-16Z", "2036-12-16T00:00:00.000000", "2036-12-16T00:00:00.000000"},
        {"2036", "2036-01-01T00:00:00.000000", "2036-01-01T00:00:00.000000"},
        {"  20361216T100000", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-00-00T10:00:00", "2036-01-01T10:00:00.000000", "2036-01-01T10:00:00.000000"},
        {"2036-12-16T10:00:60", "2036-12-16T10:01:00.000000", "2036-12-16T10:01:00.000000"},
        {"2036-12-16T10:00:00+2", "2036-12-16T08:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:00:00+01:", "2036-12-16T09:00:00.000000", "2036-12-16T09:00:00.000000"},
        {"2036-12-16T10:00:00+24:00", "2036-12-15T10:00:00.000000", "2036-12-15T10:00:00.000000"},
        {"2036-12-16T10:00:00 +0230", "2036-12-16T07:30:00.000000", "2036-12-16T07:30:00.000000"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00.000000", "2025-01-01T00:30:00.000000"},
        // Dashes in the time (os.date("!%Y-%m-%d_%H-%M-%S") names files so): fields, as for Poco;
        // after the seconds a zone.
        {"2036-12-16_10-30-15", "2036-12-16T10:30:15.000000", "2036-12-16T10:30:15.000000"},
        {"2036-12-16T10-30", "2036-12-16T10:30:00.000000", "2036-12-16T10:30:00.000000"},
        {"2036-12-16T10-05", "2036-12-16T10:05:00.000000", "2036-12-16T10:05:00.000000"},
        {"2036-12-16-05:00", "2036-12-16T05:00:00.000000", "2036-12-16T05:00:00.000000"},
        {"2036-12-16_10-30-15-05", "2036-12-16T15:30:15.000000", "2036-12-16T15:30:15.000000"},
        // Blanks or a line end after the zone.
        {"2036-12-16T10:00:00Z ", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        {"2036-12-16T10:00:00+02:00\n", "2036-12-16T08:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:00:00 CEST\r\n", "2036-12-16T08:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:00:00\t", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        // Out of range for both.
        {"", kRefused, kRefused},
        {"2036-13-01T00:00:00", kRefused, kRefused},
        {"2036-02-30T10:00:00Z", kRefused, kRefused},
        {"2036-12-16T24:00:00", kRefused, kRefused},
        {"2036-12-16T10:60:00", kRefused, kRefused},
        // A fraction: Poco stops at it and loses the zone after it.
        {"2024-05-01T12:00:00.500-02:00", "2024-05-01T12:00:00.000000", "2024-05-01T14:00:00.500000"},
        {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.000000", "2024-05-01T12:00:00.250000"},
        {"2024-05-01T12:00:00,5+0130", "2024-05-01T12:00:00.000000", "2024-05-01T10:30:00.500000"},
        {"2024-05-01T12:00:00.1234567+05", "2024-05-01T12:00:00.000000", "2024-05-01T07:00:00.123456"},
        // A zone before the seconds: Poco reads its digits as the seconds or skips its name.
        {"2036-12-16T10:00+02:00", "2036-12-16T10:00:02.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:00 CEST", "2036-12-16T10:00:00.000000", "2036-12-16T08:00:00.000000"},
        {"2036-12-16T10:30-15", "2036-12-16T10:30:15.000000", "2036-12-17T01:30:00.000000"},
        {"2036-12-16T10:00 -05:00\n", "2036-12-16T10:00:05.000000", "2036-12-16T15:00:00.000000"},
        // A name in lower case reads as in upper case (Poco knows no such name: UTC).
        {"2036-12-16T10:00:00 est", "2036-12-16T10:00:00.000000", "2036-12-16T15:00:00.000000"},
        {"2036-12-16T10:00:00z", "2036-12-16T10:00:00.000000", "2036-12-16T10:00:00.000000"},
        // No date at all: Poco reads the year 0, a time long past.
        {"hello", "0000-01-01T00:00:00.000000", kRefused},
        {"x1", "0001-01-01T00:00:00.000000", kRefused},
        // Junk at the end: Poco ignores it.
        {"2036-12-16T10:00:00 junk", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T10:00:00Zjunk", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T10:00:00+02:00junk", "2036-12-16T08:00:00.000000", kRefused},
        {"2036-12-16T10:00:00.Z", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T10:00:00.5x", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T10:00 junk", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T", "2036-12-16T00:00:00.000000", kRefused},
        {"99999-12-16T10:00:00", "9999-09-12T16:10:00.000000", kRefused},
        // A colon before something other than a digit is part of the run before the next
        // field, as any separator is: the field follows, or the text ends and is refused
        // at once (the reader once stopped advancing there and spun for ever).
        {"2036-12-16T10:30:Z", "2036-12-16T10:30:00.000000", kRefused},
        {"2036-12-16T10:30: ", "2036-12-16T10:30:00.000000", kRefused},
        {"2036-12-16T10:x", "2036-12-16T10:00:00.000000", kRefused},
        {"2036-12-16T10::30", "2036-12-16T10:30:00.000000", "2036-12-16T10:30:00.000000"},
        {"2036-12-16T10:-30:15", "2036-12-16T10:30:15.000000", "2036-12-16T10:30:15.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.poco, pocoReads(c.text)) << c.text;
        EXPECT_EQ(c.ours, weRead(c.text)) << c.text;
    }
}

TEST(IsoDateTime, EveryZoneNameOfPocoReadsAsPocoReadsIt)
{
    for (const char* name : {"Z",    "UT",   "GMT",  "BST",  "IST",  "WET",  "WEST", "CET",  "CEST",
                             "EET",  "EEST", "MSK",  "MSD",  "NST",  "NDT",  "AST",  "ADT",  "EST",
                             "EDT",  "CST",  "CDT",  "MST",  "MDT",  "PST",  "PDT",  "AKST", "AKDT",
                             "HST",  "AEST", "AEDT", "ACST", "ACDT", "AWST", "AWDT"}) {
        for (const std::string& form : {std::string("2036-06-16T10:30:00") + name,
                                        std::string("2036-06-16T10:30:00 ") + name + "-01:30"}) {
            EXPECT_NE(kRefused, weRead(form)) << form;
            EXPECT_EQ(pocoReads(form), weRead(form)) << form;
        }
    }
}

} // namespace
