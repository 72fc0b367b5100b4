#pragma once

#include <string>

// The text conversions of the http module. Pure functions, any thread.

// The five HTML special characters as named entities (&quot; &amp; &apos; &lt; &gt;).
std::string htmlEncode(const std::string& text);

// Named (amp, quot, apos, lt, gt, with case) and numeric (decimal, or hexadecimal
// after "x") entities resolved, numbers as UTF-8; an unknown or unparsable entity
// gives nothing, and an unfinished one at the end is dropped.
std::string htmlDecode(const std::string& text);

// Percent-encoding with upper-case digits. Letters, digits and "-_.~" are kept; the
// address form also keeps "#&+/:;=?@", the component form only "+;@".
std::string urlEncode(const std::string& text);
std::string urlComponentEncode(const std::string& text);

// Percent escapes resolved, and "+" as a space after the first "?". Throws
// Poco::SyntaxException for a malformed escape.
std::string urlDecode(const std::string& text);
