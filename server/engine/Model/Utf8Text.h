#pragma once

#include <cstddef>
#include <string>

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF (the forms that Poco's UTF-8 encoding accepts).
bool isWellFormedUtf8(const char* data, std::size_t size);

// The text with each malformed sequence replaced by U+FFFD, one for each longest start
// of a well-formed sequence (or single byte that starts none), so that the valid
// characters after it are kept: "\xE9t\xE9" gives U+FFFD, "t", U+FFFD.
std::string replaceMalformedUtf8(const std::string& text);

// The text with each byte of a malformed sequence written as "\xNN" (two capital hex
// digits), so that texts that differ only there are shown apart: "\xE9t" gives the
// five characters \xE9 and "t".
std::string escapeMalformedUtf8(const std::string& text);

// The text as the reading side of the object model gives it: well-formed UTF-8 comes
// back unchanged; otherwise each malformed sequence becomes one question mark, by the
// rules of Poco's text converter from UTF-8 to the process-wide encoding.
std::string sanitizeUtf8(std::string text);
