#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>

#include "App/Engine.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/FreePort.h"
#include "Interface/TCPInterface.h"
#include "Interface/UDPInterface.h"
#include "InterfaceTestSupport.h"

using namespace interface_test;

namespace {

class UDPInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One number for both, as the server's own settings have it.
        const int port = freePort();
        _engine.config().set("interfaces.tcp.port", port);
        _engine.config().set("interfaces.udp.port", port);
        ASSERT_TRUE(_tcp.start());
        ASSERT_TRUE(_udp.start());
        _phone = std::make_unique<FrameClient>(_tcp.boundPort());
        // The host hears of the connection a moment after the interface lists it.
        ASSERT_TRUE(waitFor([&] { return _host.added().size() == 1; }));
        _id = _host.added().back();
    }

    void sendDatagram(const ByteVector& bytes, const std::string& from = "127.0.0.1")
    {
        Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress(from, 0));
        socket.sendTo(bytes.data(), static_cast<int>(bytes.size()),
                      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_udp.boundPort())));
    }

    Packet forPhone(const std::string& tag) const
    {
        Packet packet = syncHashRequest(tag);
        packet.setSession(_id.toString());
        return packet;
    }

    TestEngine _engine;
    FakeHost _host;
    TCPInterface _tcp{_host};
    UDPInterface _udp{_host};
    std::unique_ptr<FrameClient> _phone;
    Poco::UUID _id;
};

TEST_F(UDPInterfaceTest, PacketForATcpConnectionIsAnsweredOverTcp)
{
    sendDatagram(frameOf(forPhone("udp")));
    const PacketHolder reply = _phone->receive();
    EXPECT_EQ(reply.packet.getID(), "udp");
    EXPECT_EQ(reply.packet.getHash(), 42);
    ASSERT_EQ(_host.received().size(), 1u);
    EXPECT_EQ(_host.received().front().id, _id);
}

TEST_F(UDPInterfaceTest, FramesOfOneDatagramAreHandedOnInOrder)
{
    ByteVector bytes = frameOf(forPhone("1"));
    const ByteVector second = frameOf(forPhone("2"));
    bytes.insert(bytes.end(), second.begin(), second.end());
    sendDatagram(bytes);
    EXPECT_EQ(_phone->receive().packet.getID(), "1");
    EXPECT_EQ(_phone->receive().packet.getID(), "2");
}

TEST_F(UDPInterfaceTest, DatagramLargerThanOneReadOfTcpIsHandledWhole)
{
    Packet packet = forPhone("large");
    packet.setPassword(std::string(8000, 'p'));
    sendDatagram(frameOf(packet));
    EXPECT_EQ(_phone->receive().packet.getID(), "large");
    EXPECT_EQ(_host.received().front().holder.packet.getPassword().size(), 8000u);
}

// Each bad datagram is dropped on its own; the interface goes on and the next
// good datagram is answered.
TEST_F(UDPInterfaceTest, BadDatagramsAreDroppedAndTheInterfaceGoesOn)
{
    const ByteVector good = frameOf(forPhone("good"));
    Packet noSession = syncHashRequest("none");
    Packet badSession = syncHashRequest("abc");
    badSession.setSession("abc");
    Packet unknown = syncHashRequest("unknown");
    unknown.setSession(Poco::UUIDGenerator::defaultGenerator().createRandom().toString());
    ByteVector negative = good;
    negative.insert(negative.end(), {'\xFF', '\xFF', '\xFF', '\xFF', 'x'});

    const struct
    {
        const char* name;
        ByteVector bytes;
    } cases[] = {
        {"empty", {}},
        {"first half of a frame", ByteVector(good.begin(), good.begin() + 7)},
        {"second half of a frame", ByteVector(good.begin() + 7, good.end())},
        {"negative length after a good frame", negative},
        {"no connection id", frameOf(noSession)},
        {"session that is not an id", frameOf(badSession)},
        {"unknown connection", frameOf(unknown)},
    };
    std::size_t expectedDrops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sendDatagram(c.bytes);
        sendDatagram(good);
        EXPECT_EQ(_phone->receive().packet.getID(), "good");
        EXPECT_EQ(_udp.droppedCount(), ++expectedDrops);
        EXPECT_EQ(_udp.getState(), InterfaceState::Started);
    }
}

// A datagram cannot be held back: for a device with a full queue it is dropped and
// counted as such (not as a bad datagram), and the next one after room is answered.
TEST_F(UDPInterfaceTest, DatagramForADeviceWithAFullQueueIsDropped)
{
    LogCapture log("UDPInterface");
    _host.setFull(true);
    sendDatagram(frameOf(forPhone("dropped")));
    // Waits for the line, which the reader writes after it counts the drop.
    ASSERT_TRUE(waitFor([&] { return !log.channel().texts(Poco::Message::PRIO_WARNING).empty(); }));
    EXPECT_EQ(1u, _udp.droppedCount());
    EXPECT_EQ(1u, _udp.droppedFullCount());
    const std::vector<std::string> warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("the queue of its device is full"));
    EXPECT_TRUE(log.channel().texts(Poco::Message::PRIO_ERROR).empty());
    EXPECT_TRUE(_host.received().empty());
    _host.setFull(false);
    sendDatagram(frameOf(forPhone("answered")));
    EXPECT_EQ(_phone->receive().packet.getID(), "answered");
}

TEST_F(UDPInterfaceTest, PacketFromAnotherHostThanThePeerIsRefused)
{
    sendDatagram(frameOf(forPhone("stranger")), "127.0.0.2");
    sendDatagram(frameOf(forPhone("peer")), "127.0.0.1");
    EXPECT_EQ(_phone->receive().packet.getID(), "peer");
    EXPECT_EQ(_udp.droppedCount(), 1u);
    EXPECT_EQ(_host.received().size(), 1u);
}

TEST_F(UDPInterfaceTest, SessionTextWinsOverThePayloadId)
{
    // Mode 2 names a connection after the mode byte; the Session text names another.
    PacketHolder holder;
    holder.packet = forPhone("session");
    ClientKeys keys;
    ByteVector encrypted;
    holder.encrypted = true;
    encodePacket(keys, _id, holder, encrypted);
    ByteVector payload;
    payload.push_back(2);
    const Poco::UUID other = Poco::UUIDGenerator::defaultGenerator().createRandom();
    char raw[16];
    other.copyTo(raw);
    payload.insert(payload.end(), raw, raw + 16);
    payload.insert(payload.end(), encrypted.begin() + 1, encrypted.end());
    framePacket(payload);
    sendDatagram(payload);
    EXPECT_EQ(_phone->receive().packet.getID(), "session");
    EXPECT_EQ(_host.received().front().id, _id);
    EXPECT_TRUE(_host.received().front().holder.encrypted);
}

TEST_F(UDPInterfaceTest, StopsStartsAgainAndReportsAPortInUse)
{
    const int port = _udp.boundPort();
    _udp.stop();
    EXPECT_EQ(_udp.getState(), InterfaceState::Stopped);
    _udp.stop();
    EXPECT_EQ(_udp.getState(), InterfaceState::Stopped);

    _engine.config().set("interfaces.udp.port", port);
    {
        Poco::Net::DatagramSocket taken(Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(port)));
        EXPECT_FALSE(_udp.start());
        EXPECT_EQ(_udp.getState(), InterfaceState::UnableToStart);
        EXPECT_FALSE(_udp.getError().empty());
    }
    EXPECT_TRUE(_udp.start());
    EXPECT_EQ(_udp.getError(), "");
    EXPECT_EQ(_udp.boundPort(), port);
    EXPECT_TRUE(_udp.start());
    sendDatagram(frameOf(forPhone("again")));
    EXPECT_EQ(_phone->receive().packet.getID(), "again");
}

TEST(UDPInterface, SwitchedOffOpensNoSocket)
{
    TestEngine engine;
    engine.config().set("interfaces.udp.enable", false);
    FakeHost host;
    UDPInterface udp(host);
    EXPECT_FALSE(udp.start());
    EXPECT_EQ(udp.getState(), InterfaceState::Disabled);
    EXPECT_EQ(udp.getError(), "");
    EXPECT_EQ(udp.boundPort(), 0);
}

} // namespace
