#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A non-owning view of characters of a UTF8String, valid while that object lives.
// A null slice (isNull) designates no character: data is null and size 0.
struct UTF8Slice
{
    const char* data = nullptr;
    uint64_t size = 0;
    bool isNull = true;

    // The viewed bytes as a new text (empty for a null slice).
    std::string toString() const { return isNull ? std::string() : std::string(data, size); }
};

// An immutable UTF-8 text addressed by character (code point) index from 0. Character
// indices are unsigned: an index at or beyond charCount() designates the end of the text,
// and kNpos means "not found" or "to the end". A malformed sequence counts as one
// character of the bytes the decoder steps over, so every offset stays inside the text.
// Not copyable; immutable after construction, so any thread may read it.
class UTF8String
{
public:
    static constexpr uint64_t kNpos = ~uint64_t(0);

    // Stores the first count bytes of text, or the text up to its first zero byte when
    // that comes first; kNpos stores the whole zero-terminated text. A null text is empty.
    explicit UTF8String(const char* text, uint64_t count = kNpos);
    UTF8String(const UTF8String&) = delete;
    UTF8String& operator=(const UTF8String&) = delete;

    uint64_t charCount() const { return _charCount; }
    uint64_t byteLength() const { return _bytes.size(); }
    // The stored text, zero-terminated; end() points at the terminating zero.
    const char* data() const { return _bytes.c_str(); }
    const char* end() const { return _bytes.c_str() + _bytes.size(); }

    // The character at index, or a null slice when index is not below charCount().
    UTF8Slice charAt(uint64_t index) const;
    // The characters from start up to start + count (kNpos: to the end), clamped to the end
    // of the text; never null. A range whose end passes 2^64 gives an empty slice.
    UTF8Slice substring(uint64_t start, uint64_t count = kNpos) const;
    // Bytes of the character range [start, start + count), clamped as by substring.
    uint64_t byteCount(uint64_t start, uint64_t count) const;

    // Character index of the first byte match of pattern at or after character start;
    // charCount() when the match does not begin a character; kNpos when there is none.
    uint64_t indexOf(const char* pattern, uint64_t start = 0) const;
    // Character index of the last match whose index is not above limit, or kNpos.
    // Matches are found by forward searches, so overlapping ones count.
    uint64_t lastIndexOf(const char* pattern, uint64_t limit = kNpos) const;
    bool contains(const char* pattern) const;

    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    bool equals(const char* text) const;
    // Equal after Unicode lower-case mapping.
    bool iequals(const char* text) const;

    // The pieces between occurrences of separator (n occurrences give n + 1 pieces); an
    // empty separator gives the whole text as one piece.
    std::vector<UTF8Slice> split(const char* separator) const;

private:
    void build(const char* text, uint64_t count);
    const char* position(uint64_t index) const;
    uint64_t charIndexAtOffset(uint64_t offset) const;

    std::string _bytes;
    // Byte offset of each character's first byte, plus byteLength() as a last entry;
    // sorted, so the character at an offset is found by binary search.
    std::vector<uint64_t> _byteOffsets;
    uint64_t _charCount = 0;
};
