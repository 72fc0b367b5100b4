#include "Model/PacketCodec.h"

#include <fstream>
#include <iterator>

#include <Poco/Environment.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include "Fakes/FixedKeySource.h"
#include "ModelTestSupport.h"

// Encrypted payloads must match what a client author gets from the openssl command line
// with the documented key derivation and initialisation vector.
namespace {

using model_test::rootBytes;

std::string findOpenssl()
{
    Poco::Path path;
    if (!Poco::Path::find(Poco::Environment::get("PATH", ""), "openssl", path))
        return std::string();
    return path.toString();
}

std::string hex(const unsigned char* data, std::size_t size)
{
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

// Runs openssl with the arguments, feeding input on standard input; gives standard output.
std::string runOpenssl(const std::string& openssl, const std::vector<std::string>& args,
                       const std::string& input)
{
    Poco::Pipe in;
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(openssl, args, &in, &out, nullptr);
    {
        Poco::PipeOutputStream toChild(in);
        toChild << input;
        toChild.close();
    }
    Poco::PipeInputStream fromChild(out);
    std::string output((std::istreambuf_iterator<char>(fromChild)), std::istreambuf_iterator<char>());
    EXPECT_EQ(handle.wait(), 0) << "openssl failed";
    return output;
}

std::string writeTemp(const Poco::TemporaryFile& file, const ByteVector& bytes)
{
    std::ofstream stream(file.path(), std::ios::binary);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.path();
}

ByteVector readFile(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return ByteVector((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

Packet samplePacket(std::size_t textSize)
{
    Action run;
    run.setName("type");
    run.setTarget(std::string(textSize, 'x') + " \xC3\xA9");
    Packet packet;
    packet.setAction(7);
    packet.setRun(run);
    return packet;
}

TEST(PacketCodecOpenssl, EncryptedPayloadMatchesOpensslEnc)
{
    const std::string openssl = findOpenssl();
    if (openssl.empty())
        GTEST_SKIP() << "the openssl command is not installed";

    const std::string ivHex = hex(kPacketIV.data(), kPacketIV.size());
    for (const std::string& keyText : {std::string("secret"), std::string(),
                                      std::string("alice:p\xC3\xA4ssw\xC3\xB6rd")}) {
        SCOPED_TRACE(keyText);
        // The key is the SHA-256 digest of the key text's bytes.
        const std::string digest =
            runOpenssl(openssl, {"dgst", "-sha256", "-r"}, keyText).substr(0, 64);
        ASSERT_EQ(digest.size(), 64u);

        for (std::size_t textSize : {0, 1, 200, 4096}) {
            const Packet packet = samplePacket(textSize);
            FixedKeySource keys(keyText);
            ByteVector payload;
            encodePacket(keys, Poco::UUID::null(), PacketHolder{packet, true}, payload);

            Poco::TemporaryFile plainFile;
            Poco::TemporaryFile cipherFile;
            writeTemp(plainFile, rootBytes(packet));
            runOpenssl(openssl, {"enc", "-aes-256-cbc", "-K", digest, "-iv", ivHex, "-in",
                                 plainFile.path(), "-out", cipherFile.path()}, "");
            const ByteVector expected = readFile(cipherFile.path());
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(payload[0], 0x01);
            EXPECT_EQ(ByteVector(payload.begin() + 1, payload.end()), expected);

            // And what openssl encrypts, the codec decodes.
            ByteVector fromOpenssl = expected;
            fromOpenssl.insert(fromOpenssl.begin(), 0x01);
            PacketHolder holder;
            Poco::UUID id;
            decodePacket(keys, id, fromOpenssl, holder);
            EXPECT_TRUE(holder.encrypted);
            EXPECT_EQ(rootBytes(holder.packet), rootBytes(packet));
        }
    }
}

} // namespace
