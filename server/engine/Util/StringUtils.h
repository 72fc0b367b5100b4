#pragma once

#include <string>
#include <vector>

// Text helpers shared by every subsystem. Texts are byte strings; the functions that
// work on characters decode UTF-8. None changes its arguments; all are thread-safe.

// Whether the first prefix.size() bytes of text equal prefix (an empty prefix always matches).
bool startsWith(const std::string& text, const std::string& prefix);

// Whether the last suffix.size() bytes of text equal suffix (an empty suffix always matches).
bool endsWith(const std::string& text, const std::string& suffix);

// Whether a and b hold the same code points after Unicode lower-case mapping.
bool iequals(const std::string& a, const std::string& b);
bool iequals(const std::string& a, const char* b);

// Whether a and b hold the same bytes.
bool equals(const std::string& a, const std::string& b);

// The text without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string trim(const std::string& text);

// Same as trim; the variant applied to captured process output.
std::string trimOutput(const std::string& text);

// Every code point mapped to lower (upper) case; a sequence that is not UTF-8 becomes "?".
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

// Whether the text is empty or holds only the bytes " \t\n\v\f\r".
bool isBlank(const std::string& text);

// The text with every occurrence of from replaced by to. The replacement is never searched
// again, so a to that contains from cannot loop; an empty from changes nothing.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);

// The items with the separator between neighbours.
std::string join(const std::string& separator, const std::vector<std::string>& items);
