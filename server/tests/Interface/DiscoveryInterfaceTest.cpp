#include <regex>

#include <gtest/gtest.h>

#include <Poco/Environment.h>
#include <Poco/Net/DatagramSocket.h>

#include "App/Engine.h"
#include "Fakes/FreePort.h"
#include "Interface/DiscoveryInterface.h"
#include "InterfaceTestSupport.h"

using namespace interface_test;

namespace {

const char kRequest[] = "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41"
                        "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41"
                        "\x36\x4e\x20\x54\x7c\x2d\x41\x72\x2d\x41";
const char kReplyMarker[] = "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69"
                            "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69"
                            "\x29\x2d\x62\x40\x20\x68\x29\x14\x29\x69";

ByteVector expectedReply(const std::string& host, const std::string& tcp, char securityOn,
                         const std::string& mac, const std::string& udp, char users, const std::string& wan)
{
    std::string out(kReplyMarker, 30);
    out += host + '\0' + tcp + '\0' + securityOn + mac + '\0' + udp + '\0' + users + wan + '\0';
    return ByteVector(out.begin(), out.end());
}

TEST(DiscoveryReply, IsByteExactForEachSecurityMode)
{
    const struct
    {
        int mode;
        char securityOn;
        char users;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
    for (const auto& c : cases) {
        DiscoveryInfo info;
        info.hostName = "desk";
        info.tcpPort = 9512;
        info.udpPort = 9512;
        info.securityMode = c.mode;
        info.macAddress = "00-1a-2b-3c-4d-5e";
        EXPECT_EQ(buildDiscoveryReply(info),
                  expectedReply("desk", "9512", c.securityOn, "00-1a-2b-3c-4d-5e", "9512", c.users, ""))
            << "mode " << c.mode;
    }
    DiscoveryInfo negative;
    negative.tcpPort = -1;
    negative.udpPort = 7;
    negative.wanAddress = "203.0.113.7";
    EXPECT_EQ(buildDiscoveryReply(negative), expectedReply("", "-1", 0, "", "7", 0, "203.0.113.7"));
}

TEST(DiscoveryReply, IsCutAfter1024Bytes)
{
    DiscoveryInfo info;
    info.hostName = "desk";
    info.macAddress = std::string(2000, 'm');
    const ByteVector reply = buildDiscoveryReply(info);
    ASSERT_EQ(reply.size(), 1024u);
    const ByteVector full = expectedReply("desk", "0", 0, info.macAddress, "0", 0, "");
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), full.begin()));
}

TEST(DiscoveryRequest, OnlyTheExactMarkerCounts)
{
    std::string exact(kRequest, 30);
    std::string longer = exact + "x";
    std::string lastDiffers = exact;
    lastDiffers[29] = 0x42;
    EXPECT_TRUE(isDiscoveryRequest(exact.data(), exact.size()));
    EXPECT_FALSE(isDiscoveryRequest(longer.data(), longer.size()));
    EXPECT_FALSE(isDiscoveryRequest(lastDiffers.data(), lastDiffers.size()));
    EXPECT_FALSE(isDiscoveryRequest(exact.data(), 29));
    EXPECT_FALSE(isDiscoveryRequest("", 0));
}

TEST(DiscoveryMac, IsEmptyOrLowerCaseHexPairs)
{
    const std::string mac = primaryMacAddress();
    if (!mac.empty()) {
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}-)+[0-9a-f]{2}"))) << mac;
        EXPECT_NE(mac, "00-00-00-00-00-00");
    }
}

class DiscoveryInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _engine.config().set("interfaces.ad.port", freeUdpPort());
        _engine.config().set("interfaces.tcp.port", 9600);
        _engine.config().set("interfaces.udp.port", 9601);
        _engine.config().set("security.mode", "USERS");
        _engine.config().set("interfaces.ad.mac", "00-1a-2b-3c-4d-5e");
        _host.setWan("203.0.113.7");
        ASSERT_TRUE(_discovery.start());
        _socket.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    void sendDatagram(const char* data, std::size_t size)
    {
        _socket.sendTo(data, static_cast<int>(size),
                       Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_discovery.boundPort())));
    }

    ByteVector ask()
    {
        sendDatagram(kRequest, 30);
        ByteVector reply(2048);
        Poco::Net::SocketAddress from;
        const int n = _socket.receiveFrom(reply.data(), static_cast<int>(reply.size()), from);
        reply.resize(static_cast<std::size_t>(n));
        return reply;
    }

    TestEngine _engine;
    FakeHost _host;
    DiscoveryInterface _discovery{_host};
    Poco::Net::DatagramSocket _socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
};

TEST_F(DiscoveryInterfaceTest, AnswersTheRequestWithTheCurrentSettings)
{
    const std::string host = Poco::Environment::nodeName();
    EXPECT_EQ(ask(), expectedReply(host, "9600", 1, "00-1a-2b-3c-4d-5e", "9601", 1, "203.0.113.7"));

    _engine.config().set("interfaces.tcp.port", 9700);
    _engine.config().set("security.mode", "anonymous");
    EXPECT_EQ(ask(), expectedReply(host, "9700", 1, "00-1a-2b-3c-4d-5e", "9601", 0, "203.0.113.7"));
}

TEST_F(DiscoveryInterfaceTest, IgnoresEverythingElseAndGoesOn)
{
    std::string lastDiffers(kRequest, 30);
    lastDiffers[29] = 0x42;
    sendDatagram("", 0);
    sendDatagram(lastDiffers.data(), lastDiffers.size());
    sendDatagram((std::string(kRequest, 30) + "x").data(), 31);
    // Only the request after them is answered: the first datagram to arrive is its reply.
    const ByteVector reply = ask();
    EXPECT_TRUE(std::equal(kReplyMarker, kReplyMarker + 30, reply.begin()));
    EXPECT_EQ(_discovery.getState(), InterfaceState::Started);
}

TEST_F(DiscoveryInterfaceTest, StopsAndStartsAgain)
{
    EXPECT_TRUE(_discovery.start());
    _discovery.stop();
    EXPECT_EQ(_discovery.getState(), InterfaceState::Stopped);
    EXPECT_EQ(_discovery.boundPort(), 0);
    EXPECT_TRUE(_discovery.start());
    EXPECT_EQ(ask().size(), expectedReply(Poco::Environment::nodeName(), "9600", 1, "00-1a-2b-3c-4d-5e",
                                          "9601", 1, "203.0.113.7").size());
}

TEST(DiscoveryInterface, SwitchedOffOpensNoSocket)
{
    TestEngine engine;
    engine.config().set("interfaces.ad.enable", false);
    FakeHost host;
    DiscoveryInterface discovery(host);
    EXPECT_FALSE(discovery.start());
    EXPECT_EQ(discovery.getState(), InterfaceState::Disabled);
    EXPECT_EQ(discovery.boundPort(), 0);
}

} // namespace
