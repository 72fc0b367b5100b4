#pragma once

#include <cstddef>
#include <string>

#include <Poco/TextEncoding.h>

// Converts text from one encoding to another as Poco::TextConverter does with '?' as
// the replacement (for a malformed sequence and for a character the target lacks),
// byte for byte the same result, in time linear in the text and without a copy of it:
// runs of ASCII that both encodings keep as they are go over in one block. Both
// encodings must outlive it. Any thread.
class TextRecoder
{
public:
    TextRecoder(const Poco::TextEncoding& from, const Poco::TextEncoding& to);

    // The bytes `size` bytes of text at `text` take once converted.
    std::size_t convertedSize(const char* text, std::size_t size) const;
    // Appends the converted text to `out`.
    void append(const char* text, std::size_t size, std::string& out) const;

private:
    template <class Emit>
    void walk(const char* text, std::size_t size, Emit emit) const;
    // The character at `at` (-1 for a malformed one) and the bytes it takes.
    int character(const unsigned char* at, const unsigned char* end) const;
    std::size_t length(const unsigned char* at, const unsigned char* end) const;

    const Poco::TextEncoding& _from;
    const Poco::TextEncoding& _to;
    bool _asciiAsIs;  // every ASCII byte reads as itself in _from and writes as itself to _to
    bool _fromUtf8;   // _from is UTF-8: a well-formed sequence is decoded here, without a call
};
