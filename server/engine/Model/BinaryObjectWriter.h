#pragma once

#include <ostream>

#include "Model/ObjectWriter.h"

// Writes the binary object format: per item one tag byte, then a name or key ended by
// 0x00 and the value (numbers big-endian, strings ended by 0x00, data after a 32-bit
// length). Every byte goes to the caller's stream, which must outlive the writer, as it
// is produced; nothing is converted and the stream's state is not examined.
class BinaryObjectWriter : public ObjectWriter
{
public:
    explicit BinaryObjectWriter(std::ostream& output);
    BinaryObjectWriter(const BinaryObjectWriter&) = delete;
    BinaryObjectWriter& operator=(const BinaryObjectWriter&) = delete;
    ~BinaryObjectWriter() override;

    // Writes the low 8 bits of the tag.
    void writeTag(const int& tag) override;
    void writeName(const std::string& name) override;
    void writeInt(const std::string& key, const int32_t& value) override;
    void writeBool(const std::string& key, const bool& value) override;
    void writeString(const std::string& key, const std::string& value) override;
    // Throws Poco::RangeException, before writing anything, for data of more than
    // 2147483647 bytes, which the 32-bit length cannot carry.
    void writeData(const std::string& key, const ByteVector& value) override;
    void writeByte(const std::string& key, const char& value) override;
    void writeDouble(const std::string& key, const double& value) override;

private:
    void writeMember(int tag, const std::string& key);
    void writeInt32(int32_t value);

    std::ostream& _output;
};
