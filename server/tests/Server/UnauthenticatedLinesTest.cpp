// What a peer without the password can make the connection write, whatever it sends
// before it authenticated: every kind of request and malformed field, each flooded from
// many addresses after a handshake with a long Source, stays within one window of the
// peers' throttle in bytes, each line short and naming the peer's address.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Message.h>
#include <Poco/Timer.h>

#include "Fakes/CapturingChannel.h"
#include "Interface/PeerLog.h"
#include "Server/ConnectionFixture.h"

namespace {

const std::string kLongText(60000, 's');

class UnauthenticatedLinesTest : public ConnectionFixture
{
protected:
    UnauthenticatedLinesTest()
    {
        config().set("security.mode", "anonymous");
        config().set("security.password", "s3cret");
    }

    ~UnauthenticatedLinesTest() override { PeerLog::shared().reset(); }

    // A fresh window of the peers' throttle on a clock that stands still: a row's lines
    // share one window however long the machine takes for them.
    static void freshWindow()
    {
        PeerLog::shared().reset([] { return std::chrono::steady_clock::time_point(); });
    }

    void tick()
    {
        Poco::Timer unused;
        manager().onTimer(unused);
    }
};

Capabilities allCapabilities()
{
    Capabilities caps;
    caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
    return caps;
}

Packet authentication(const std::function<void(Packet&)>& fill)
{
    Packet packet;
    packet.setAction(1).setSource(kLongText).setCapabilities(allCapabilities());
    fill(packet);
    return packet;
}

} // namespace

TEST_F(UnauthenticatedLinesTest, EveryRequestBeforeAuthenticationStaysWithinTheThrottlesBytes)
{
    struct Case
    {
        const char* name;
        bool handshake;  // a valid handshake with the long Source first
        Packet packet;
    };
    Capabilities partial;
    partial.setActions(true).setGrid(true);
    const std::vector<Case> cases = {
        {"valid handshake", false, Packet().setAction(0).setVersion(10).setSource(kLongText).setPassword(kLongText)},
        {"handshake of another version", true, Packet().setAction(0).setVersion(9).setSource(kLongText)},
        {"handshake without a version", true, Packet().setAction(0).setSource(kLongText)},
        {"request without an action", true, Packet().setRequest(0).setVersion(9).setSource(kLongText)},
        {"authentication before a handshake", false, authentication([](Packet& p) { p.setPassword("00"); })},
        {"authentication without a password", true, authentication([](Packet&) {})},
        {"authentication without a password or capabilities", true, Packet().setAction(1).setSource(kLongText)},
        {"authentication with some capabilities", true,
         authentication([&](Packet& p) { p.setCapabilities(partial).setPassword("00"); })},
        {"empty answer", true, authentication([](Packet& p) { p.setPassword(""); })},
        {"long answer", true, authentication([](Packet& p) { p.setPassword(kLongText); })},
        {"wrong answer", true, authentication([](Packet& p) { p.setPassword(std::string(64, 'a')); })},
        {"sync remotes", true, Packet().setAction(2).setSource(kLongText)},
        {"load", true, Packet().setAction(3).setID(kLongText).setSource(kLongText)},
        {"action", true, Packet().setAction(7).setID(kLongText).setSource(kLongText)},
        {"sync layout", true, Packet().setAction(8).setID(kLongText).setSource(kLongText)},
        {"unknown code", true, Packet().setAction(static_cast<char>(200)).setSource(kLongText)},
        {"keep-alive", true, Packet().setKeepAlive(true).setSource(kLongText)},
    };
    // One window's lines and lines of what the server did, and one count line, each cut.
    const std::size_t windowBytes =
        (PeerLog::kLinesPerWindow + PeerLog::kActionsPerWindow + 1) * PeerLog::kLineBytes;
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        freshWindow();
        LogCapture connectionLog("Connection");
        LogCapture managerLog("Manager");
        LogCapture alerts("Alerts");
        LogCapture flowLog("ConnectionFlow");
        for (int a = 0; a < 20; ++a) {
            const std::string address = "10.2." + std::to_string(row) + "." + std::to_string(a);
            ScriptedClient client(*iface, address + ":4000", address);
            if (c.handshake)
                client.handshake(kLongText);
            ByteVector flood;
            for (int i = 0; i < 20; ++i) {
                const ByteVector frame = client.frameOf(c.packet);
                flood.insert(flood.end(), frame.begin(), frame.end());
            }
            client.sendBytes(flood);
            manager().removeConnection(client.id());
        }
        std::size_t bytes = 0;
        for (CapturingChannel* channel : {&connectionLog.channel(), &managerLog.channel(), &alerts.channel(), &flowLog.channel()})
            for (const std::string& text : channel->texts()) {
                bytes += text.size();
                EXPECT_EQ(std::string::npos, text.find(std::string(100, 's'))) << c.name << ": " << text.substr(0, 200);
            }
        EXPECT_LE(bytes, windowBytes) << c.name;
        for (const std::string& text : connectionLog.channel().texts(Poco::Message::PRIO_WARNING))
            EXPECT_NE(std::string::npos, text.find("10.2.")) << c.name << ": " << text.substr(0, 200);
    }
}

// On a session that authenticated with encryption a plain keep-alive is heard: a phone
// that sends only those stays connected past two idle minutes, while a plain request
// beside them is still refused.
TEST_F(UnauthenticatedLinesTest, APlainKeepAliveOnAnEncryptedSessionIsHeardAndAPlainRequestStillRefused)
{
    config().set("security.encryption", true);
    ScriptedClient client(*iface);
    client.handshake();
    client.setKeyText("s3cret");
    ASSERT_EQ(0, client.authenticate("s3cret").packet.getSecurity());
    for (int i = 0; i < 3; ++i) {
        advanceSeconds(100);
        client.send(Packet().setKeepAlive(true));
        tick();
        ASSERT_TRUE(iface->closed().empty()) << "closed after " << (i + 1) * 100 << " s";
    }
    bool replied = true;
    client.request(Packet().setAction(10).setSource("phone"), &replied);
    EXPECT_FALSE(replied);
}
