#include "Libs/IsoDateTime.h"

#include <cctype>
#include <cstring>

#include <Poco/Exception.h>

namespace {

[[noreturn]] void refuse()
{
    throw Poco::Exception("date/time needs to be in ISO8601 format");
}

struct ZoneName
{
    const char* name;
    int seconds;  // east of UTC
};

// The names Poco's reader knows, with their offsets. It reads any other name of one to
// four letters as UTC, which is how "UTC" itself reads there; here only "UTC" is added,
// and another name is refused rather than silently taken as UTC.
const ZoneName kZoneNames[] = {
    {"Z", 0},           {"UT", 0},           {"UTC", 0},          {"GMT", 0},
    {"BST", 3600},      {"IST", 3600},       {"WET", 0},          {"WEST", 3600},
    {"CET", 3600},      {"CEST", 7200},      {"EET", 7200},       {"EEST", 10800},
    {"MSK", 10800},     {"MSD", 14400},      {"NST", -12600},     {"NDT", -9000},
    {"AST", -14400},    {"ADT", -10800},     {"EST", -18000},     {"EDT", -14400},
    {"CST", -21600},    {"CDT", -18000},     {"MST", -25200},     {"MDT", -21600},
    {"PST", -28800},    {"PDT", -25200},     {"AKST", -32400},    {"AKDT", -28800},
    {"HST", -36000},    {"AEST", 36000},     {"AEDT", 39600},     {"ACST", 34200},
    {"ACDT", 37800},    {"AWST", 28800},     {"AWDT", 32400},
};

const ZoneName* findZoneName(const std::string& upper)
{
    for (const ZoneName& zone : kZoneNames)
        if (upper == zone.name) return &zone;
    return nullptr;
}

// A cursor over the text.
class DateTimeText
{
public:
    explicit DateTimeText(const std::string& text) : _text(text) {}

    bool atEnd() const { return _at == _text.size(); }
    bool isDigit() const { return !atEnd() && std::isdigit(static_cast<unsigned char>(_text[_at])) != 0; }
    bool isAlpha() const { return !atEnd() && std::isalpha(static_cast<unsigned char>(_text[_at])) != 0; }
    bool isSpace() const { return !atEnd() && std::isspace(static_cast<unsigned char>(_text[_at])) != 0; }
    bool at(char c) const { return !atEnd() && _text[_at] == c; }

    void skipBlanks()
    {
        while (isSpace()) ++_at;
    }

    // Up to `width` digits; 0 when there are none.
    int digits(int width)
    {
        int value = 0;
        for (int i = 0; i < width && isDigit(); ++i) value = value * 10 + (_text[_at++] - '0');
        return value;
    }

    // The next field: any run of other characters, then up to `width` digits. Only
    // called where text is left; a run that ends the text is junk and refused.
    // `colon` tells whether the run held a ":".
    int field(int width, bool* colon = nullptr)
    {
        bool sawColon = false;
        for (; !atEnd() && !isDigit(); ++_at)
            if (_text[_at] == ':') sawColon = true;
        if (atEnd()) refuse();
        if (colon) *colon = sawColon;
        return digits(width);
    }

    // A fraction of a second right here ("." or "," and digits), in microseconds;
    // digits past the microsecond are read and dropped.
    int fraction()
    {
        if (!(at('.') || at(',')) || _at + 1 == _text.size() ||
            !std::isdigit(static_cast<unsigned char>(_text[_at + 1])))
            return 0;
        ++_at;
        int micro = 0;
        for (int scale = 100000; isDigit(); scale /= 10) micro += digits(1) * scale;
        return micro;
    }

    // A zone from here that ends the text (blanks, a name, a signed offset, blanks, each
    // optional; nothing at all is UTC). Without `minusOffset` a "-" does not begin an
    // offset: it separates the next field. On success `seconds` is its offset east of
    // UTC; otherwise the cursor stays where it was and false is returned.
    bool zoneToEnd(int& seconds, bool minusOffset)
    {
        const std::size_t start = _at;
        skipBlanks();
        int zone = 0;
        if (isAlpha()) {
            std::string name;
            while (name.size() < 4 && isAlpha())
                name += static_cast<char>(std::toupper(static_cast<unsigned char>(_text[_at++])));
            const ZoneName* known = findZoneName(name);
            if (!known) {
                _at = start;
                return false;
            }
            zone = known->seconds;
        }
        if (at('+') || (minusOffset && at('-'))) {
            const int sign = at('-') ? -1 : 1;
            ++_at;
            const int hours = digits(2);
            if (at(':')) ++_at;
            const int minutes = digits(2);
            zone += sign * (hours * 3600 + minutes * 60);
        }
        skipBlanks();
        if (!atEnd()) {
            _at = start;
            return false;
        }
        seconds = zone;
        return true;
    }

private:
    const std::string& _text;
    std::size_t _at = 0;
};

} // namespace

// Poco's reader itself cannot serve: it stops at a fraction and so loses the zone after
// it ("12:00:00.5-02:00" is 12:00 UTC there), takes "2036-12-16T10:00+02:00" as
// 10:00:02 UTC, and reads a text without a digit ("hello") as the year 0, so the timer
// would fire at once.
Poco::DateTime parseIsoDateTime(const std::string& text)
{
    DateTimeText in(text);
    in.skipBlanks();
    if (!in.isDigit()) refuse();
    const int year = in.field(4);
    int month = in.atEnd() ? 0 : in.field(2);
    int day = in.atEnd() ? 0 : in.field(2);
    // From the day on, a zone that ends the text ends the date and time. Before the
    // seconds a "-" begins an offset only after a time written with colons: in
    // "2036-12-16_10-30-15" (as os.date writes for a file name) it separates fields.
    int hour = 0, minute = 0, second = 0, micro = 0, zone = 0;
    bool colonTime = false;
    if (!in.zoneToEnd(zone, false)) {
        hour = in.field(2);
        if (!in.zoneToEnd(zone, false)) {
            minute = in.field(2, &colonTime);
            if (!in.zoneToEnd(zone, colonTime)) {
                second = in.field(2);
                micro = in.fraction();
                if (!in.zoneToEnd(zone, true)) refuse();
            }
        }
    }
    if (month == 0) month = 1;
    if (day == 0) day = 1;
    const int millis = micro / 1000;
    if (!Poco::DateTime::isValid(year, month, day, hour, minute, second, millis, micro % 1000)) refuse();
    Poco::DateTime dateTime(year, month, day, hour, minute, second, millis, micro % 1000);
    dateTime.makeUTC(zone);
    return dateTime;
}
