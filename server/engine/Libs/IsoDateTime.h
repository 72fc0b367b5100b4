#pragma once

#include <string>

#include <Poco/DateTime.h>

// Parses the date and time of timer.schedule into UTC, reading what Poco's
// DateTimeParser reads with its ISO 8601 format "%Y-%m-%dT%H:%M:%S%z", with the same
// result: each field is up to its width of digits (4 for the year, 2 for the others)
// after any run of other characters, so "2036-12-16 10:00:00", "2036-1-6t1:2:3" and
// "20361216T100000" read; fields missing at the end are 0 (month and day 1); a zone is
// a name of Poco's table (or "UTC"; either case), then an optional "+h", "+hh",
// "+hhmm" or "+hh:mm" (either sign); no zone is UTC; blanks may end the text. Beyond
// Poco's reader: a fraction of a second after "." or "," is kept to the microsecond and
// the zone after it read (Poco stops at it), and a zone may follow the day, the hour or
// the minutes (Poco reads a signed zone's digits as the next field and skips a name
// there), but a "-" offset only after minutes written with a colon ("10:30-05:00"):
// elsewhere before the seconds a "-" separates fields as it does for Poco
// ("10-30-15" is 10:30:15). Refused with
// Poco::Exception("date/time needs to be in ISO8601 format"): a text that does not
// begin with a digit (after blanks), junk at the end (anything but blanks after the
// zone, a zone name not in the table, separators with no field after them), a field out
// of range. Thread-safe.
Poco::DateTime parseIsoDateTime(const std::string& text);
