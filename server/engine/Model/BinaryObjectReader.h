#pragma once

#include <cstddef>
#include <istream>

#include "Model/DecodeLimits.h"
#include "Model/ObjectReader.h"

// Reads the binary object format (see BinaryObjectWriter) from outside input without
// failing loudly: the end of the input, a failing stream, or a limit of DecodeLimits
// ends the data, and from then on `next` gives 0, texts give what was read so far and
// numbers 0. Data lengths are bounded by what the input still holds. Names and strings
// come back as sanitizeUtf8 gives them. The input belongs to the caller and must outlive
// the reader; bytes after the end of the object being read are never touched.
class BinaryObjectReader : public ObjectReader
{
public:
    // Reads the bytes [data, data + size): the fast form, for input already in memory.
    BinaryObjectReader(const char* data, std::size_t size);
    explicit BinaryObjectReader(const ByteVector& bytes);
    BinaryObjectReader(ByteVector&&) = delete;
    // Reads from a stream, no further than each item needs.
    explicit BinaryObjectReader(std::istream& input);
    BinaryObjectReader(const BinaryObjectReader&) = delete;
    BinaryObjectReader& operator=(const BinaryObjectReader&) = delete;
    ~BinaryObjectReader() override;

    // The tag byte, 0 to 255.
    int next() override;
    std::string readName() override;
    // A member whose tag is a text's (5) is read as the text it is, so that the input
    // stays in step, and gives 0 (textReadAsNumber tells).
    int32_t readInt() override;
    // 0x00 is false, anything else true.
    bool readBool() override;
    std::string readString() override;
    // A length below 0 or beyond the input left reads as empty data and ends the data.
    ByteVector readData() override;
    char readByte() override;
    double readDouble() override;
    bool enter(std::size_t size) override;
    void leave() override;
    bool charge(std::size_t size) override;
    void release(std::size_t size) override;

    // Replaces the default limits; for callers that read trusted input.
    void setLimits(const DecodeLimits& limits);
    // True once the data ended at a limit rather than at the end of the input.
    bool limitReached() const;
    // True once a number was asked of a member that is a text.
    bool textReadAsNumber() const { return _textReadAsNumber; }

private:
    // Copies exactly n bytes, or ends the data and gives false.
    bool take(char* out, std::size_t n);
    std::string readText();
    std::string readTextInMemory();
    void endData();

    std::istream* _stream = nullptr;
    const char* _position = nullptr;
    const char* _end = nullptr;
    bool _ended = false;
    // Bytes consumed so far: what the build limit grows with.
    std::size_t _consumed = 0;
    DecodeAccount _account;
    int _tag = 0;  // the last one next gave
    bool _textReadAsNumber = false;
};
