#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Message.h>

#include "Fakes/CapturingChannel.h"
#include "Model/BinaryObjectWriter.h"
#include "Model/Framing.h"
#include "Interface/PeerLog.h"
#include "Server/ConnectionFixture.h"

namespace {

class ConnectionTest : public ConnectionFixture
{
protected:
    void useSecurity(const std::string& mode, const std::string& password = "s3cret", bool encryption = false)
    {
        config().set("security.mode", mode);
        config().set("security.password", password);
        config().set("security.encryption", encryption);
        Json::Value users(Json::arrayValue);
        Json::Value alice;
        alice["username"] = "alice";
        alice["password"] = "wonder";
        users.append(alice);
        Json::Value admin;
        admin["username"] = "admin";
        admin["password"] = "";
        users.append(admin);
        config().set("security.users", users);
    }

    Packet syncHash()
    {
        Packet packet;
        packet.setAction(10).setSource("phone");
        return packet;
    }
};

TEST_F(ConnectionTest, ValidHandshakeAnswersWithSessionNonceCapabilitiesAndPlatform)
{
    ScriptedClient client(*iface);
    const PacketHolder first = client.handshake();
    const Packet& reply = first.packet;

    EXPECT_EQ(0, reply.getAction());
    EXPECT_EQ(0, reply.getResponse());
    EXPECT_EQ(1, reply.getVersion());
    EXPECT_EQ(client.id().toString(), reply.getSession());
    EXPECT_EQ("linux", reply.getPlatform());
    EXPECT_EQ(1, reply.getSecurity());
    EXPECT_EQ("phone", reply.getDestination());
    EXPECT_FALSE(first.encrypted);

    const Capabilities& caps = reply.getCapabilities();
    EXPECT_TRUE(caps.hasActions() && caps.hasSync() && caps.hasGrid() && caps.hasFast() && caps.hasLoading()
                && caps.hasClientNonce() && caps.hasEncryption2() && caps.hasBusiness());
    EXPECT_TRUE(caps.getActions() && caps.getSync() && caps.getGrid() && caps.getLoading() && caps.getClientNonce()
                && caps.getEncryption2());
    EXPECT_FALSE(caps.getFast() || caps.getBusiness());

    // A fresh random nonce in the UUID text form at every handshake.
    Poco::UUID nonce;
    ASSERT_TRUE(nonce.tryParse(reply.getPassword()));
    EXPECT_EQ(36u, reply.getPassword().size());
    EXPECT_EQ(Poco::UUID::UUID_RANDOM, nonce.version());
    EXPECT_NE(reply.getPassword(), client.handshake().packet.getPassword());
    EXPECT_EQ(Poco::UUID::UUID_RANDOM, client.id().version());
}

TEST_F(ConnectionTest, HandshakeSecurityFollowsTheModeIgnoringCase)
{
    const struct { const char* mode; int security; } cases[] = {
        {"none", 1}, {"anonymous", 3}, {"users", 4}, {"USERS", 4}, {"Anonymous", 3}, {"bogus", 1}, {"", 1},
    };
    for (const auto& c : cases)
    {
        config().set("security.mode", c.mode);
        ScriptedClient client(*iface);
        EXPECT_EQ(c.security, client.handshake().packet.getSecurity()) << c.mode;
    }
}

TEST_F(ConnectionTest, InvalidHandshakeVersionAnswersVersionZeroWithoutSecurity)
{
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    for (int version : {9, 11, -1})
    {
        Packet packet;
        packet.setAction(0).setVersion(version).setSource("phone");
        bool replied = false;
        const Packet reply = client.request(packet, &replied).packet;
        ASSERT_TRUE(replied);
        EXPECT_EQ(0, reply.getVersion());
        EXPECT_EQ(client.id().toString(), reply.getSession());
        EXPECT_EQ(36u, reply.getPassword().size());
        EXPECT_FALSE(reply.hasSecurity() || reply.hasCapabilities() || reply.hasPlatform());
    }
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "invalid handshake version (9)"));

    Packet noVersion;
    noVersion.setRequest(0);  // Request without Action counts as a handshake
    bool replied = false;
    EXPECT_EQ(0, client.request(noVersion, &replied).packet.getVersion());
    EXPECT_TRUE(replied);
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "no handshake version received"));
}

// A handshake whose Version is a text ("\n202", whose bytes read as a number would be
// 171061298) is refused saying so.
TEST_F(ConnectionTest, AHandshakeWhoseVersionIsATextIsRefusedSayingSo)
{
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    std::ostringstream out;
    {
        BinaryObjectWriter writer(out);
        writer.writeTag(1);
        writer.writeByte("Action", 0);
        writer.writeString("Version", "\n202");
        writer.writeString("Source", "phone");
        writer.writeTag(0);
    }
    const std::string body = out.str();
    ByteVector payload(1, 0);
    payload.insert(payload.end(), body.begin(), body.end());
    framePacket(payload);
    client.sendBytes(payload);
    const std::vector<PacketHolder> replies = client.received();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0, replies[0].packet.getVersion());
    const std::vector<std::string> warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
    EXPECT_TRUE(contains(warnings, "invalid handshake version (not a number)")) << (warnings.empty() ? "" : warnings[0]);
    EXPECT_FALSE(contains(warnings, "171061298"));
}

TEST_F(ConnectionTest, ModeNoneAuthenticatesWithoutAnswerAndUnlocksRequests)
{
    ScriptedClient client(*iface);
    client.handshake();
    bool replied = true;
    client.request(syncHash(), &replied);
    EXPECT_FALSE(replied);  // not authenticated yet, even in mode "none"

    PacketHolder auth = client.authenticate(std::string(), &replied);
    ASSERT_TRUE(replied);
    EXPECT_EQ(1, auth.packet.getAction());
    EXPECT_EQ(1, auth.packet.getResponse());
    EXPECT_EQ(1, auth.packet.getSecurity());
    EXPECT_FALSE(auth.encrypted);

    EXPECT_TRUE(client.request(syncHash(), &replied).packet.hasHash());
    EXPECT_TRUE(replied);
}

TEST_F(ConnectionTest, UnauthenticatedRequestIsRejectedWithoutReply)
{
    LogCapture log("Connection");
    ScriptedClient client(*iface, "10.0.0.5:4000");
    PeerLog::shared().reset();
    Packet packet;
    packet.setAction(10);
    bool replied = true;
    client.request(packet, &replied);
    EXPECT_FALSE(replied);
    // One line, naming the request's code.
    EXPECT_EQ(std::vector<std::string>{"10.0.0.5:4000: unexpected request (10)"},
              log.channel().texts(Poco::Message::PRIO_ERROR));
}

TEST_F(ConnectionTest, AnonymousModeChecksTheSharedPasswordAndTheAccounts)
{
    useSecurity("anonymous");
    const struct { const char* secret; bool upper; int security; } cases[] = {
        {"s3cret", false, 1}, {"s3cret", true, 1}, {"wrong", false, 2}, {"alice:wonder", false, 1},
        {"admin:", false, 2},  // an empty account password is never accepted
    };
    for (const auto& c : cases)
    {
        ScriptedClient client(*iface);
        client.handshake();
        Packet packet;
        packet.setAction(1).setSource("phone");
        std::string answer = client.answerFor(c.secret);
        if (c.upper)
            for (char& ch : answer)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        packet.setPassword(answer);
        EXPECT_EQ(c.security, client.request(packet).packet.getSecurity()) << c.secret;
    }
}

TEST_F(ConnectionTest, UsersModeRefusesTheSharedPasswordAndEmptyAccounts)
{
    useSecurity("users");
    const struct { const char* secret; int security; } cases[] = {
        {"alice:wonder", 1}, {"s3cret", 2}, {"admin:", 2}, {"alice:wrong", 2},
    };
    for (const auto& c : cases)
    {
        ScriptedClient client(*iface);
        client.handshake();
        EXPECT_EQ(c.security, client.authenticate(c.secret).packet.getSecurity()) << c.secret;
    }

    config().set("security.users", Json::Value(Json::arrayValue));
    ScriptedClient client(*iface);
    client.handshake();
    EXPECT_EQ(2, client.authenticate("alice:wonder").packet.getSecurity());
}

TEST_F(ConnectionTest, EmptySharedPasswordIsNeverAccepted)
{
    useSecurity("anonymous", "");
    ScriptedClient client(*iface);
    client.handshake();
    EXPECT_EQ(2, client.authenticate("").packet.getSecurity());  // no answer at all

    Packet packet;
    packet.setAction(1).setSource("phone").setPassword(client.answerFor(""));  // digest of the nonces alone
    EXPECT_EQ(2, client.request(packet).packet.getSecurity());
}

TEST_F(ConnectionTest, AuthenticationBeforeAnyHandshakeIsRefused)
{
    useSecurity("anonymous");
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    // The answer over empty nonces is the same on every connection.
    EXPECT_EQ(2, client.authenticate("s3cret").packet.getSecurity());
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "authentication before handshake"));

    client.handshake();
    EXPECT_EQ(1, client.authenticate("s3cret").packet.getSecurity());
}

TEST_F(ConnectionTest, MissingAnswerFailsWithAnAlert)
{
    useSecurity("anonymous");
    LogCapture alerts("Alerts");
    ScriptedClient client(*iface);
    client.handshake("tablet");
    EXPECT_EQ(2, client.authenticate("").packet.getSecurity());
    EXPECT_TRUE(contains(alerts.channel().texts(Poco::Message::PRIO_ERROR), "Authentication Failed: tablet"));
}

TEST_F(ConnectionTest, EncryptionMakesTheSecurityZeroReplyAndLaterPacketsEncrypted)
{
    useSecurity("users", "s3cret", true);
    ScriptedClient client(*iface);
    client.handshake("phone");
    client.setKeyText("alice:wonder");
    client.nameConnection(true);

    bool replied = false;
    const PacketHolder auth = client.authenticate("alice:wonder", &replied);
    ASSERT_TRUE(replied);
    EXPECT_TRUE(auth.encrypted);
    EXPECT_EQ(0, auth.packet.getSecurity());  // decoded with the connection's key text

    const PacketHolder hash = client.request(syncHash(), nullptr, true);
    EXPECT_TRUE(hash.encrypted);
    EXPECT_TRUE(hash.packet.hasHash());

    // Another key cannot read it.
    client.setKeyText("alice:other");
    EXPECT_FALSE(client.request(syncHash(), nullptr, true).packet.hasHash());

    // A later failed authentication switches encryption off again.
    client.setKeyText("alice:wonder");
    const PacketHolder denied = client.authenticate("alice:wrong", nullptr, true);
    EXPECT_FALSE(denied.encrypted);
    EXPECT_EQ(2, denied.packet.getSecurity());
}

TEST_F(ConnectionTest, SharedPasswordClientMaySendEncryptedPackets)
{
    useSecurity("anonymous", "s3cret", true);
    ScriptedClient client(*iface);
    client.handshake();
    client.setKeyText("s3cret");
    EXPECT_EQ(0, client.authenticate("s3cret").packet.getSecurity());
    const PacketHolder reply = client.request(syncHash(), nullptr, true);  // mode 1 under the server password
    EXPECT_TRUE(reply.encrypted);
    EXPECT_TRUE(reply.packet.hasHash());
}

TEST_F(ConnectionTest, OutdatedCapabilitiesRaiseTheCompatibilityAlert)
{
    LogCapture alerts("Alerts");
    ScriptedClient client(*iface);
    client.handshake();
    client.authenticate("");  // all eight present
    EXPECT_TRUE(alerts.channel().texts().empty());

    Packet packet;
    packet.setAction(1);
    Capabilities partial;
    partial.setActions(false).setGrid(false).setLoading(false).setSync(false);  // Fast missing
    packet.setCapabilities(partial);
    client.request(packet);
    ASSERT_EQ(1u, alerts.channel().texts(Poco::Message::PRIO_WARNING).size());
    EXPECT_TRUE(contains(alerts.channel().texts(), "Compatibility mode is active."));
}

TEST_F(ConnectionTest, FailingHandlerIsLoggedAndTheCallerGoesOn)
{
    useSecurity("users");
    // A user list the configuration reader cannot convert makes the handler
    // throw a standard (not a Poco) exception.
    Json::Value users(Json::arrayValue);
    users.append(5);
    config().set("security.users", users);
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    client.handshake();
    bool replied = true;
    std::thread caller([&] { client.authenticate("alice:wonder", &replied); });
    caller.join();
    EXPECT_FALSE(replied);
    EXPECT_FALSE(log.channel().texts(Poco::Message::PRIO_ERROR).empty());

    // The connection still serves requests.
    EXPECT_EQ(1, client.handshake().packet.getVersion());
}

TEST_F(ConnectionTest, KeepAliveOnlyPacketGetsNoReply)
{
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    Packet keepAlive;
    keepAlive.setKeepAlive(true);
    bool replied = true;
    client.request(keepAlive, &replied);
    EXPECT_FALSE(replied);
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_TRACE), "keep alive"));

    Packet quiet;
    quiet.setKeepAlive(false);
    const std::size_t before = log.channel().texts().size();
    client.request(quiet, &replied);
    EXPECT_FALSE(replied);
    EXPECT_EQ(before, log.channel().texts().size());
}

TEST_F(ConnectionTest, DisplayNameShowsSourceAndUser)
{
    useSecurity("users");
    LogCapture log("Connection");
    ScriptedClient client(*iface, "10.1.1.1:999");
    client.handshake("Pixel");
    client.authenticate("alice:wonder");
    EXPECT_TRUE(contains(log.channel().texts(), "Pixel (alice): authenticated without encryption"));

    Json::Value root;
    manager().status(root);
    ASSERT_EQ(1u, root["connections"].size());
    EXPECT_EQ("alice", root["connections"][0]["username"].asString());
    EXPECT_EQ("Pixel", root["connections"][0]["destination"].asString());
    EXPECT_TRUE(root["connections"][0]["authenticated"].asBool());
}

} // namespace

namespace {

std::size_t countOf(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

} // namespace

// A guesser on one connection, pipelining: its few wrong answers are checked and
// denied, the one that starts its address's wait closes the connection, and the right
// answer behind them is never looked at. While the wait lasts the right answer from its
// address is refused on a new connection too; another address is served, and once the
// wait is over the real user of the address gets in. The lock-out is logged once, the
// tries it refuses not at all.
TEST_F(ConnectionTest, AGuesserIsLockedOutAndClosedAndTheRightAnswerAmongItsGuessesIsNotTaken)
{
    useSecurity("anonymous");
    LogCapture log("Connection");
    ScriptedClient guesser(*iface, "10.0.0.7:4000", "10.0.0.7");
    guesser.handshake();
    ByteVector guesses;
    for (int i = 0; i < 20; ++i) {
        const ByteVector frame = guesser.frameOf(guesser.authentication(i == 10 ? "s3cret" : "guess"));
        guesses.insert(guesses.end(), frame.begin(), frame.end());
    }
    guesser.sendBytes(guesses);
    const std::vector<PacketHolder> answers = guesser.received();
    ASSERT_EQ(static_cast<std::size_t>(LoginLockout::kLockoutAfter), answers.size());
    for (const PacketHolder& answer : answers)
        EXPECT_EQ(2, answer.packet.getSecurity());
    EXPECT_FALSE(manager().isAuthenticated(guesser.id()));
    EXPECT_EQ(std::vector<Poco::UUID>{guesser.id()}, iface->closed());

    PeerLog::shared().reset();  // a fresh window: whatever the refused try writes shows
    ScriptedClient same(*iface, "10.0.0.7:4001", "10.0.0.7");
    same.handshake();
    EXPECT_EQ(2, same.authenticate("s3cret").packet.getSecurity());
    EXPECT_EQ(2u, iface->closed().size());
    ScriptedClient other(*iface, "10.0.0.8:4000", "10.0.0.8");
    other.handshake();
    EXPECT_EQ(1, other.authenticate("s3cret").packet.getSecurity());

    advanceSeconds(1);
    ScriptedClient user(*iface, "10.0.0.7:4002", "10.0.0.7");
    user.handshake();
    EXPECT_EQ(1, user.authenticate("s3cret").packet.getSecurity());
    const std::vector<std::string> warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
    EXPECT_EQ(1u, countOf(warnings, "too many failed authentications from 10.0.0.7: its answers are refused for 1 s"));
    EXPECT_EQ(0u, countOf(warnings, "10.0.0.7:4001"));  // a try it refused writes none
}

// A user who mistypes once, or four times, is let in by the next right answer on the
// same connection.
TEST_F(ConnectionTest, AUserWhoMistypesIsLetInByTheNextRightAnswer)
{
    useSecurity("anonymous");
    for (int mistakes : {1, LoginLockout::kLockoutAfter - 1}) {
        ScriptedClient client(*iface, "10.0.1." + std::to_string(mistakes) + ":4000", "10.0.1." + std::to_string(mistakes));
        client.handshake();
        for (int i = 0; i < mistakes; ++i)
            EXPECT_EQ(2, client.authenticate("s3cert").packet.getSecurity());
        EXPECT_EQ(1, client.authenticate("s3cret").packet.getSecurity()) << mistakes;
    }
    EXPECT_TRUE(iface->closed().empty());
}

// A connection that keeps sending requests before authentication is closed; the lines
// of all such connections, their comings included, go through the peers' throttle, and
// those left out are counted.
TEST_F(ConnectionTest, RequestsBeforeAuthenticationAreThrottledInTheLogAndCloseTheConnection)
{
    LogCapture log("Connection");
    LogCapture comings("Manager");  // each connection's coming takes one of the lines too
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int c = 0; c < 3; ++c) {
        clients.push_back(std::make_unique<ScriptedClient>(*iface, "10.0.0." + std::to_string(c) + ":4000"));
        ScriptedClient& client = *clients.back();
        ByteVector requests;
        for (int i = 0; i < 100; ++i) {
            const ByteVector frame = client.frameOf(Packet().setAction(7));
            requests.insert(requests.end(), frame.begin(), frame.end());
        }
        client.sendBytes(requests);
        EXPECT_TRUE(client.received().empty());
    }
    EXPECT_EQ(3u, iface->closed().size());
    const std::vector<std::string> lines = log.channel().texts();
    EXPECT_TRUE(contains(lines, "10.0.0.0:4000: unexpected request (7)"));
    EXPECT_TRUE(contains(lines, "10.0.0.0:4000: closed: requests before authentication"));
    EXPECT_EQ(PeerLog::kLinesPerWindow, lines.size() + comings.channel().texts(Poco::Message::PRIO_INFORMATION).size());
    EXPECT_LT(0u, PeerLog::shared().leftOut());
}

// On a session that authenticated with encryption only encrypted packets are taken:
// a plain request, keep-alive or handshake naming it changes nothing and is logged;
// an encrypted one is served.
TEST_F(ConnectionTest, AnEncryptedSessionRefusesPlainPackets)
{
    useSecurity("anonymous", "s3cret", true);
    LogCapture log("Connection");
    ScriptedClient client(*iface);
    client.handshake();
    client.setKeyText("s3cret");
    ASSERT_EQ(0, client.authenticate("s3cret").packet.getSecurity());

    bool replied = true;
    client.request(syncHash(), &replied);
    EXPECT_FALSE(replied);
    client.request(Packet().setAction(0).setVersion(10).setSource("phone"), &replied);
    EXPECT_FALSE(replied);
    EXPECT_TRUE(manager().isAuthenticated(client.id()));
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING),
                         "plain packet on an encrypted session refused"));

    const PacketHolder hash = client.request(syncHash(), nullptr, true);
    EXPECT_TRUE(hash.encrypted);
    EXPECT_TRUE(hash.packet.hasHash());
}

// The web client's packets travel as JSON, never encrypted: its session takes them
// after an authentication with encryption on.
TEST_F(ConnectionTest, TheWebClientsPlainPacketsAreTakenOnAnEncryptedSession)
{
    useSecurity("anonymous", "s3cret", true);
    auto web = std::make_unique<FakeInterface>(manager());
    FakeInterface& http = *web;
    manager().setInterface(InterfaceSlot::Http, std::move(web));
    ScriptedClient client(http);
    client.handshake();
    client.setKeyText("s3cret");
    ASSERT_EQ(0, client.authenticate("s3cret").packet.getSecurity());
    EXPECT_TRUE(client.request(syncHash()).packet.hasHash());
}
