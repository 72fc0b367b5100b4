#include "Util/VectorOutputStream.h"

#include <gtest/gtest.h>

#include <Poco/BinaryWriter.h>

namespace {

TEST(VectorOutputStream, AppendsEveryByteAtOnce)
{
    ByteVector target = {'x'};
    VectorOutputStream out(target);
    out.put('a');
    EXPECT_EQ(target, (ByteVector{'x', 'a'})); // no flush needed
    out.write("b\0c", 3);
    out << 42;
    EXPECT_TRUE(out.good());
    EXPECT_NE(out.rdbuf(), nullptr);
    EXPECT_EQ(target, (ByteVector{'x', 'a', 'b', '\0', 'c', '4', '2'}));
}

TEST(VectorOutputStream, CarriesBigEndianBinaryWriterOutput)
{
    ByteVector target;
    VectorOutputStream out(target);
    Poco::BinaryWriter writer(out, Poco::BinaryWriter::BIG_ENDIAN_BYTE_ORDER);
    writer << static_cast<Poco::Int32>(300) << static_cast<char>(-1);
    EXPECT_EQ(target, (ByteVector{0, 0, 1, 0x2C, '\xFF'}));
}

} // namespace
