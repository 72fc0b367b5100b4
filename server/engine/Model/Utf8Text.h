#pragma once

#include <cstddef>
#include <string>

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF (the forms that Poco's UTF-8 encoding accepts).
bool isWellFormedUtf8(const char* data, std::size_t size);

// The text as the reading side of the object model gives it: well-formed UTF-8 comes
// back unchanged; otherwise each malformed sequence becomes one question mark, by the
// rules of Poco's text converter from UTF-8 to the process-wide encoding.
std::string sanitizeUtf8(std::string text);
