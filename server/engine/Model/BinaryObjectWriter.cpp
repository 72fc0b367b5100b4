#include "Model/BinaryObjectWriter.h"

#include <cstring>
#include <limits>

#include <Poco/Exception.h>

BinaryObjectWriter::BinaryObjectWriter(std::ostream& output) : _output(output)
{
}

BinaryObjectWriter::~BinaryObjectWriter() = default;

void BinaryObjectWriter::writeTag(const int& tag)
{
    _output.put(static_cast<char>(tag & 0xFF));
}

void BinaryObjectWriter::writeName(const std::string& name)
{
    // Written whole, with the terminator: a 0x00 inside cuts the text for the reader.
    _output.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
}

void BinaryObjectWriter::writeInt(const std::string& key, const int32_t& value)
{
    writeMember(3, key);
    writeInt32(value);
}

void BinaryObjectWriter::writeBool(const std::string& key, const bool& value)
{
    writeMember(4, key);
    _output.put(value ? 1 : 0);
}

void BinaryObjectWriter::writeString(const std::string& key, const std::string& value)
{
    writeMember(5, key);
    writeName(value);
}

void BinaryObjectWriter::writeData(const std::string& key, const ByteVector& value)
{
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw Poco::RangeException("data member too long for the binary object format", key);
    writeMember(7, key);
    writeInt32(static_cast<int32_t>(value.size()));
    if (!value.empty())
        _output.write(value.data(), static_cast<std::streamsize>(value.size()));
}

void BinaryObjectWriter::writeByte(const std::string& key, const char& value)
{
    writeMember(8, key);
    _output.put(value);
}

void BinaryObjectWriter::writeDouble(const std::string& key, const double& value)
{
    writeMember(9, key);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(bits >> (56 - 8 * i));
    _output.write(bytes, sizeof(bytes));
}

void BinaryObjectWriter::writeMember(int tag, const std::string& key)
{
    writeTag(tag);
    writeName(key);
}

void BinaryObjectWriter::writeInt32(int32_t value)
{
    const uint32_t bits = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                           static_cast<char>(bits >> 8), static_cast<char>(bits)};
    _output.write(bytes, sizeof(bytes));
}
