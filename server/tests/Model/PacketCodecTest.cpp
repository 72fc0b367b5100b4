#include "Model/PacketCodec.h"

#include <map>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"

namespace {

using model_test::bytesOf;
using model_test::rootBytes;

// Key texts by connection id, and the server password.
class FakeKeySource : public CryptoKeySource
{
public:
    std::map<Poco::UUID, std::string> connectionKeys;
    std::string serverPassword;
    int lookups = 0;
    bool failLookups = false;

    std::string getCryptoKeyForConnection(const Poco::UUID& connectionId) override
    {
        ++lookups;
        if (failLookups)
            throw Poco::TimeoutException("potential deadlock at Manager::getCryptoKeyForConnection");
        auto it = connectionKeys.find(connectionId);
        return it == connectionKeys.end() ? std::string() : it->second;
    }

    std::string getServerPassword() override
    {
        ++lookups;
        return serverPassword;
    }
};

const Poco::UUID kConnection("6f1c2b3a-4d5e-4f60-8172-93a4b5c6d7e8");
const Poco::UUID kOther("0a0b0c0d-0e0f-4011-9213-141516171819");

Packet actionVersionPacket()
{
    Packet packet;
    packet.setAction(0);
    packet.setVersion(10);
    return packet;
}

Packet actionPacket()
{
    Action run;
    run.setName("volume_up");
    run.setTarget("Unified.Media");
    Extra extra;
    extra.setKey("step");
    extra.setValue("5 \xC3\xA9");
    Extras extras;
    extras.setValues({extra});
    run.setExtras(extras);
    Packet packet;
    packet.setAction(7);
    packet.setSource("phone-1");
    packet.setRun(run);
    return packet;
}

ByteVector encode(FakeKeySource& keys, const Packet& packet, bool encrypted,
                  const Poco::UUID& id = kConnection)
{
    ByteVector out;
    encodePacket(keys, id, PacketHolder{packet, encrypted}, out);
    return out;
}

PacketHolder decode(FakeKeySource& keys, const ByteVector& payload, Poco::UUID& id)
{
    PacketHolder holder;
    decodePacket(keys, id, payload, holder);
    return holder;
}

// Independent of the codec: AES-256-CBC of bytes under SHA-256 of a key text.
ByteVector encryptReference(const std::string& keyText, const ByteVector& plain)
{
    unsigned char key[32];
    unsigned int keyLength = 0;
    EVP_Digest(keyText.data(), keyText.size(), key, &keyLength, EVP_sha256(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ByteVector out(plain.size() + 16);
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, kPacketIV.data());
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

ByteVector mode2Payload(const Poco::UUID& id, const ByteVector& cipherText, char mode = 2)
{
    ByteVector payload(17);
    payload[0] = mode;
    id.copyTo(payload.data() + 1);
    payload.insert(payload.end(), cipherText.begin(), cipherText.end());
    return payload;
}

class PacketCodecTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        keys.connectionKeys[kConnection] = "alice:s3cr\xC3\xABt";
        keys.connectionKeys[kOther] = "other";
        keys.serverPassword = "server-password";
    }

    FakeKeySource keys;
    Poco::UUID id; // what the caller passes in; null until a payload names one
};

TEST_F(PacketCodecTest, PlainPacketIsModeZeroAndTheRootObject)
{
    const ByteVector expected = bytesOf({
        0x00,                                                        // mode
        0x01,                                                        // root
        0x08, 'A', 'c', 't', 'i', 'o', 'n', 0x00, 0x00,              // Action 0
        0x03, 'V', 'e', 'r', 's', 'i', 'o', 'n', 0x00, 0, 0, 0, 10,  // Version 10
        0x00});                                                      // end
    ByteVector out = encode(keys, actionVersionPacket(), false);
    EXPECT_EQ(out.size(), 25u);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(keys.lookups, 0);

    PacketHolder holder = decode(keys, out, id);
    EXPECT_FALSE(holder.encrypted);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(actionVersionPacket()));
    EXPECT_TRUE(id.isNull());
}

TEST_F(PacketCodecTest, PayloadObjectIsTheBinaryObjectFormat)
{
    // Every field of every record, data members and non-ASCII text included.
    const Packet packet = model_test::everyFieldPacket();
    const ByteVector expected = rootBytes(packet);
    ByteVector out = encode(keys, packet, false);
    ASSERT_EQ(out.size(), expected.size() + 1);
    EXPECT_EQ(ByteVector(out.begin() + 1, out.end()), expected);

    ByteVector encrypted = encode(keys, packet, true);
    EXPECT_EQ(ByteVector(encrypted.begin() + 1, encrypted.end()),
              encryptReference(keys.connectionKeys[kConnection], expected));
    keys.serverPassword = keys.connectionKeys[kConnection];
    EXPECT_EQ(rootBytes(decode(keys, encrypted, id).packet), expected);
}

TEST_F(PacketCodecTest, EncodeAppendsToTheCallersBytes)
{
    ByteVector out = {'x', 'y'};
    encodePacket(keys, kConnection, PacketHolder{actionVersionPacket(), false}, out);
    ASSERT_EQ(out.size(), 27u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(out[2], 0x00);
}

TEST_F(PacketCodecTest, EncryptedPacketIsModeOneAndPaddedCipherText)
{
    const Packet packet = actionVersionPacket();
    ByteVector out = encode(keys, packet, true);
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(ByteVector(out.begin() + 1, out.end()),
              encryptReference("alice:s3cr\xC3\xABt", rootBytes(packet)));
}

TEST_F(PacketCodecTest, WholeBlockRootGetsAFullBlockOfPadding)
{
    Packet packet;
    packet.setID("123456789");
    ASSERT_EQ(rootBytes(packet).size(), 16u);
    ByteVector out = encode(keys, packet, true);
    EXPECT_EQ(out.size(), 33u); // mode + 32
}

TEST_F(PacketCodecTest, ServerNeverWritesAConnectionId)
{
    for (const Poco::UUID& connection : {kConnection, kOther, Poco::UUID::null()}) {
        ByteVector out = encode(keys, actionPacket(), true, connection);
        EXPECT_EQ(out[0], 0x01);
        EXPECT_EQ(ByteVector(out.begin() + 1, out.end()),
                  encryptReference(keys.connectionKeys[connection], rootBytes(actionPacket())));
    }
}

TEST_F(PacketCodecTest, ModeOneDecodesUnderTheServerPasswordOnly)
{
    ByteVector out = encode(keys, actionPacket(), true);

    PacketHolder rejected = decode(keys, out, id);
    EXPECT_TRUE(rejected.encrypted);
    EXPECT_EQ(rootBytes(rejected.packet), rootBytes(Packet()));

    keys.serverPassword = keys.connectionKeys[kConnection];
    PacketHolder accepted = decode(keys, out, id);
    EXPECT_TRUE(accepted.encrypted);
    EXPECT_EQ(rootBytes(accepted.packet), rootBytes(actionPacket()));
    EXPECT_TRUE(id.isNull());
}

TEST_F(PacketCodecTest, OtherModesCarryTheConnectionIdAndUseItsKey)
{
    const ByteVector cipherText =
        encryptReference(keys.connectionKeys[kOther], rootBytes(actionPacket()));
    for (int mode : {0x02, 0x0A, 0x20, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(mode);
        Poco::UUID handedBack;
        PacketHolder holder =
            decode(keys, mode2Payload(kOther, cipherText, static_cast<char>(mode)), handedBack);
        EXPECT_TRUE(holder.encrypted);
        EXPECT_EQ(handedBack, kOther);
        EXPECT_EQ(rootBytes(holder.packet), rootBytes(actionPacket()));
    }

    // The same cipher text under another connection's id does not decrypt, but the id
    // read from the payload is still handed back.
    PacketHolder wrong = decode(keys, mode2Payload(kConnection, cipherText), id);
    EXPECT_TRUE(wrong.encrypted);
    EXPECT_EQ(id, kConnection);
    EXPECT_EQ(rootBytes(wrong.packet), rootBytes(Packet()));
}

TEST_F(PacketCodecTest, ShortOrEmptyEncryptedPartsAreRejected)
{
    // Too short for the connection id: no key lookup, the caller's id untouched.
    ByteVector tooShort(10, '\x01');
    tooShort[0] = 2;
    id = kConnection;
    PacketHolder holder = decode(keys, tooShort, id);
    EXPECT_TRUE(holder.encrypted);
    EXPECT_EQ(id, kConnection);
    EXPECT_EQ(keys.lookups, 0);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(Packet()));

    // Exactly the id and nothing else: a failed decryption, the id stored.
    Poco::UUID stored;
    holder = decode(keys, mode2Payload(kOther, {}), stored);
    EXPECT_TRUE(holder.encrypted);
    EXPECT_EQ(stored, kOther);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(Packet()));

    struct Case { const char* name; ByteVector payload; };
    ByteVector good = encode(keys, actionPacket(), true);
    keys.serverPassword = keys.connectionKeys[kConnection];
    const Case cases[] = {
        {"mode only", bytesOf({0x01})},
        {"not whole blocks", ByteVector(good.begin(), good.end() - 1)},
        {"one block short", ByteVector(good.begin(), good.end() - 16)},
        {"last byte flipped", [&] { ByteVector b = good; b.back() ^= 0x5A; return b; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketHolder h = decode(keys, c.payload, id);
        EXPECT_TRUE(h.encrypted);
        EXPECT_EQ(rootBytes(h.packet), rootBytes(Packet()));
    }
    // The codec keeps no state that a failure could spoil.
    EXPECT_EQ(rootBytes(decode(keys, good, id).packet), rootBytes(actionPacket()));
}

TEST_F(PacketCodecTest, EmptyKeyTextIsAKey)
{
    keys.connectionKeys[kConnection] = "";
    ByteVector out = encode(keys, actionPacket(), true);
    EXPECT_EQ(ByteVector(out.begin() + 1, out.end()), encryptReference("", rootBytes(actionPacket())));

    keys.serverPassword = "";
    EXPECT_EQ(rootBytes(decode(keys, out, id).packet), rootBytes(actionPacket()));

    // An unknown connection gives the empty key text as well.
    const Poco::UUID unknown("11111111-2222-4333-8444-555555555555");
    Poco::UUID handedBack;
    PacketHolder holder = decode(keys, mode2Payload(unknown, ByteVector(out.begin() + 1, out.end())),
                                 handedBack);
    EXPECT_EQ(handedBack, unknown);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(actionPacket()));
}

TEST_F(PacketCodecTest, BytesAfterTheRootObjectAreIgnored)
{
    ByteVector plain = rootBytes(actionPacket());
    const ByteVector junk = bytesOf({0x05, 'I', 'D', 0, 'x', 0, 0x00, 0xFF, 0x13});

    ByteVector payload = plain;
    payload.insert(payload.begin(), 0x00);
    payload.insert(payload.end(), junk.begin(), junk.end());
    PacketHolder holder = decode(keys, payload, id);
    EXPECT_FALSE(holder.encrypted);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(actionPacket()));

    plain.insert(plain.end(), junk.begin(), junk.end());
    holder = decode(keys, mode2Payload(kOther, encryptReference("other", plain)), id);
    EXPECT_TRUE(holder.encrypted);
    EXPECT_EQ(rootBytes(holder.packet), rootBytes(actionPacket()));
}

TEST_F(PacketCodecTest, MalformedPlainPayloadsYieldWhatWasRead)
{
    PacketHolder empty = decode(keys, {}, id);
    EXPECT_FALSE(empty.encrypted);
    EXPECT_EQ(rootBytes(empty.packet), rootBytes(Packet()));

    ByteVector payload = encode(keys, actionVersionPacket(), false);
    payload.resize(12); // cut inside the Version member
    PacketHolder holder = decode(keys, payload, id);
    EXPECT_FALSE(holder.encrypted);
    EXPECT_TRUE(holder.packet.hasAction());
    EXPECT_FALSE(holder.packet.hasVersion());
}

TEST_F(PacketCodecTest, KeyLookupFailureLeavesTheCodec)
{
    keys.failLookups = true;
    ByteVector out = {'k'};
    EXPECT_THROW(encodePacket(keys, kConnection, PacketHolder{actionPacket(), true}, out),
                 Poco::TimeoutException);
    EXPECT_EQ(out, ByteVector{'k'});
    EXPECT_THROW(decode(keys, mode2Payload(kOther, ByteVector(16)), id), Poco::TimeoutException);
}

TEST_F(PacketCodecTest, ManyKeyTextsOnManyThreadsStayApart)
{
    // More key texts than any cache of derived keys holds, used in turn on four threads.
    auto work = [](int seed, bool* ok) {
        FakeKeySource local;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 20; ++i) {
                const std::string keyText = "key-" + std::to_string(seed) + "-" + std::to_string(i);
                local.connectionKeys[kConnection] = keyText;
                local.serverPassword = keyText;
                Packet packet = actionPacket();
                packet.setID(keyText);
                ByteVector out = encode(local, packet, true);
                if (ByteVector(out.begin() + 1, out.end()) != encryptReference(keyText, rootBytes(packet)))
                    *ok = false;
                Poco::UUID id;
                if (rootBytes(decode(local, out, id).packet) != rootBytes(packet))
                    *ok = false;
                local.serverPassword = keyText + "!";
                if (rootBytes(decode(local, out, id).packet) != rootBytes(Packet()))
                    *ok = false;
            }
        }
    };
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(work, t % 2, &ok[t]); // two threads share each set of key texts
    for (auto& thread : threads)
        thread.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
}

} // namespace
