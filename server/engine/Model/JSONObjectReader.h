#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include <json/value.h>

#include "Model/DecodeLimits.h"
#include "Model/ObjectReader.h"

// Reads the JSON form of the records: parses a whole text first, then serves it to the
// record code as a flat list of entries (root 1, object 2, array 6, end 0, and -1 for
// any scalar). A text that does not parse prints "Failed to parse json" and the
// parser's messages on standard output and yields no entries. Typed reads convert by
// jsoncpp's rules and throw std::runtime_error with jsoncpp's message when a value does
// not convert (this jsoncpp throws its own exception type, which is translated).
// Containers nested deeper than DecodeLimits allows, and builds past its build limit,
// end the data. Used by one thread at a time.
class JSONObjectReader : public ObjectReader
{
public:
    // Reads the stream to its end and parses it.
    explicit JSONObjectReader(std::istream& input);
    JSONObjectReader(const JSONObjectReader&) = delete;
    JSONObjectReader& operator=(const JSONObjectReader&) = delete;
    ~JSONObjectReader() override;

    int next() override;
    std::string readName() override;
    int32_t readInt() override;
    bool readBool() override;
    // A number as its decimal text, a bool as "true" or "false", null as "".
    std::string readString() override;
    // Decodes readString's text as Base64, skipping white space; decoding stops at the
    // first group that cannot be decoded, or at an incomplete last group.
    ByteVector readData() override;
    // The low 8 bits of the integer: 200 and -56 read alike.
    char readByte() override;
    double readDouble() override;
    bool enter(std::size_t size) override;
    void leave() override;
    bool charge(std::size_t size) override;
    void release(std::size_t size) override;

    // Replaces the default limits; for callers that read trusted input.
    void setLimits(const DecodeLimits& limits);
    // True once the data ended at a limit rather than at the end of the entries.
    bool limitReached() const;

private:
    struct Entry
    {
        int tag;
        std::string name;
        Json::Value value;
    };

    void appendMembers(const Json::Value& container);
    const Json::Value& current() const;

    std::vector<Entry> _entries;
    std::size_t _position = 0;
    std::size_t _current = 0;
    bool _started = false;
    std::size_t _inputSize = 0;
    DecodeAccount _account;
};
