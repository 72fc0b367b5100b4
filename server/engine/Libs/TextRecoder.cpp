#include "Libs/TextRecoder.h"

#include <Poco/UTF8Encoding.h>

namespace {

const int kReplacement = '?';

// The length of the well-formed UTF-8 sequence of two to four bytes at `at` (the ranges
// of the Unicode standard: no overlong form, no surrogate, nothing past U+10FFFF), and its
// character in `c`; 0 for any other bytes, which the encoding's own calls then read.
std::size_t wellFormedUtf8(const unsigned char* at, const unsigned char* end, int& c)
{
    const unsigned char lead = *at;
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - at) < size || at[1] < low || at[1] > high) return 0;
    for (std::size_t i = 2; i < size; ++i)
        if (at[i] < 0x80 || at[i] > 0xBF) return 0;
    c = lead & (0xFF >> (size + 1));
    for (std::size_t i = 1; i < size; ++i)
        c = (c << 6) | (at[i] & 0x3F);
    return size;
}
// Room for one sequence: the encodings may ask for more bytes than Poco's own limit
// while they work out a malformed sequence's length.
const int kSequenceRoom = 8;

}  // namespace

TextRecoder::TextRecoder(const Poco::TextEncoding& from, const Poco::TextEncoding& to)
    : _from(from), _to(to), _asciiAsIs(true), _fromUtf8(dynamic_cast<const Poco::UTF8Encoding*>(&from) != nullptr)
{
    unsigned char out[kSequenceRoom];
    for (int c = 0; c < 0x80 && _asciiAsIs; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        _asciiAsIs = _from.queryConvert(&byte, 1) == c && _from.sequenceLength(&byte, 1) == 1 &&
                     _to.convert(c, out, kSequenceRoom) == 1 && out[0] == byte;
    }
}

namespace {

// Asks `query` (an encoding's queryConvert or sequenceLength) about the sequence at `at`,
// feeding it more bytes while it answers with a negative count and the text has them, as
// Poco's TextIterator does; `read` ends as the count of bytes fed.
template <typename Query>
int askFed(const unsigned char* at, const unsigned char* end, int& read, Query query)
{
    unsigned char sequence[kSequenceRoom] = {*at};
    read = 1;
    int n = query(sequence, 1);
    while (n < -1 && end - (at + read) >= -n - read && -n <= kSequenceRoom) {
        while (read < -n && at + read != end) {
            sequence[read] = at[read];
            ++read;
        }
        n = query(sequence, read);
    }
    return n;
}

}  // namespace

// The two steps of Poco's TextIterator, over raw bytes: the character (operator*) and
// the bytes to step over (operator++).
int TextRecoder::character(const unsigned char* at, const unsigned char* end) const
{
    int read = 0;
    const int n = askFed(at, end, read, [this](const unsigned char* bytes, int length) {
        return _from.queryConvert(bytes, length);
    });
    return n < -1 ? -1 : n;
}

std::size_t TextRecoder::length(const unsigned char* at, const unsigned char* end) const
{
    int read = 0;
    const int n = askFed(at, end, read, [this](const unsigned char* bytes, int length) {
        return _from.sequenceLength(bytes, length);
    });
    while (read < n && at + read != end)
        ++read;
    return static_cast<std::size_t>(read);
}

template <class Emit>
void TextRecoder::walk(const char* text, std::size_t size, Emit emit) const
{
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = at + size;
    unsigned char out[kSequenceRoom];
    while (at != end) {
        if (_asciiAsIs && *at < 0x80) {
            const unsigned char* run = at;
            while (run != end && *run < 0x80)
                ++run;
            emit(reinterpret_cast<const char*>(at), static_cast<std::size_t>(run - at));
            at = run;
            continue;
        }
        int c = 0;
        std::size_t step = _fromUtf8 ? wellFormedUtf8(at, end, c) : 0;
        if (step == 0) {
            c = character(at, end);
            if (c == -1)
                c = kReplacement;
            step = length(at, end);
        }
        int n = _to.convert(c, out, kSequenceRoom);
        if (n == 0)
            n = _to.convert(kReplacement, out, kSequenceRoom);
        emit(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
        at += step;
    }
}

std::size_t TextRecoder::convertedSize(const char* text, std::size_t size) const
{
    std::size_t total = 0;
    walk(text, size, [&](const char*, std::size_t n) { total += n; });
    return total;
}

void TextRecoder::append(const char* text, std::size_t size, std::string& out) const
{
    walk(text, size, [&](const char* bytes, std::size_t n) { out.append(bytes, n); });
}
