// What a peer without the password makes the real binary write, with security on: a few
// short lines per window whatever it sends, each naming its address and cutting short
// the texts it chose; what the server did about it (a lock-out) is written all the same,
// and a window that left lines out says so when it ends.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Interface/PeerLog.h"
#include "Phone.h"
#include "NotingServer.h"
#include "ServerProcess.h"

namespace {

const char* const kPassword = "correct horse";
// The bytes one window of the peers' throttle may add to the log at most, formatting
// included: what the README's daily figure is made of.
const std::size_t kWindowBytes = PeerLog::kWindowBytes;
const std::string kLongSource(60000, 's');

// Reads what comes until the server closes the connection or is silent for `quiet`.
void drain(Phone& phone, std::chrono::seconds quiet)
{
    phone.socket().setReceiveTimeout(Poco::Timespan(static_cast<long>(quiet.count()), 0));
    try {
        for (;;)
            phone.receiveFrame();
    } catch (Poco::Exception&) {
        // Closed, or nothing more.
    }
}

// Sends every packet in one write, as a peer pipelining them would; a connection the
// server closed meanwhile takes the rest nowhere.
void pipeline(Phone& phone, const Packet& packet, int count)
{
    const ByteVector frame = client_frames::frameOf(packet);
    ByteVector all;
    for (int i = 0; i < count; ++i)
        all.insert(all.end(), frame.begin(), frame.end());
    try {
        phone.socket().sendBytes(all.data(), static_cast<int>(all.size()));
    } catch (Poco::Exception&) {
        // Closed by the server.
    }
}

// A valid handshake whose Source is `source`; its reply read.
void shakeHands(Phone& phone, const std::string& source)
{
    phone.send(Packet().setAction(0).setVersion(10).setSource(source).setPassword("nonce"));
    phone.receiveFrame();
}

Packet authenticationWithoutPassword(bool capabilities)
{
    Packet auth;
    auth.setAction(1).setSource("phone");
    if (capabilities) {
        Capabilities caps;
        caps.setActions(true).setSync(true).setGrid(true).setFast(false).setLoading(true);
        auth.setCapabilities(caps);
    }
    return auth;
}

class PeerLinesTest : public NotingServerTest
{
protected:
    void SetUp() override
    {
        NotingServerTest::SetUp();
        const std::string body = std::string("{\"security\": {\"mode\": \"anonymous\", \"password\": \"") + kPassword + "\"}}";
        ASSERT_EQ(200, httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}}, body).status);
        _start = std::chrono::steady_clock::now();
        _logSize = readFile(server.logFile()).size();
    }

    // The windows of the peers' throttle begun since the test's start, one more for a
    // window under way at its start.
    std::size_t windows() const
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - _start);
        return static_cast<std::size_t>(seconds.count()) / 10 + 2;
    }

    std::size_t grown() const { return readFile(server.logFile()).size() - _logSize; }
    std::string since() const { return readFile(server.logFile()).substr(_logSize); }

    // A phone of `from` that shakes hands, answers wrongly and reads its denial (none
    // when it is closed).
    void mistype(const std::string& from, const std::string& wrong)
    {
        Phone phone(server.tcpPort(), from);
        phone.handshake();
        phone.send(phone.authentication(phone.answer(wrong)));
        try {
            phone.receiveFrame();
        } catch (Poco::Exception&) {
            // Closed at the lock-out.
        }
    }

private:
    std::chrono::steady_clock::time_point _start;
    std::size_t _logSize = 0;
};

} // namespace

// 400 authentications without a Password after a handshake with a 60 000-character
// Source, and 4 000 without a Password or Capabilities: each is a wrong answer, so the
// connection is closed at the lock-out, and what they write stays within the throttle's
// bytes.
TEST_F(PeerLinesTest, AuthenticationsWithoutAPasswordAreWrongAnswersWithinTheThrottlesBytes)
{
    Phone longName(server.tcpPort(), "127.0.20.1");
    shakeHands(longName, kLongSource);
    pipeline(longName, authenticationWithoutPassword(true), 400);
    drain(longName, std::chrono::seconds(3));
    Phone bare(server.tcpPort(), "127.0.20.2");
    shakeHands(bare, "phone");
    pipeline(bare, authenticationWithoutPassword(false), 4000);
    drain(bare, std::chrono::seconds(3));

    EXPECT_LE(grown(), windows() * kWindowBytes) << since().substr(0, 2000);
    EXPECT_TRUE(closedByServer(longName.socket()));
    EXPECT_TRUE(closedByServer(bare.socket()));
    EXPECT_TRUE(server.waitForLog("too many failed authentications from 127.0.20.1"));
    EXPECT_TRUE(server.waitForLog("too many failed authentications from 127.0.20.2"));
}

// Handshakes with a 60 000-character Source followed by requests before authentication,
// from 100 addresses for 30 s: a few short lines per window, each naming the peer's
// address.
TEST_F(PeerLinesTest, LongSourcesFromManyAddressesWriteAFewShortLinesNamingTheAddress)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const Packet request = Packet().setAction(2).setSource("phone");
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        for (int a = 0; a < 100 && std::chrono::steady_clock::now() < end; ++a) {
            try {
                Phone phone(server.tcpPort(), "127.0.21." + std::to_string(a + 1));
                shakeHands(phone, kLongSource);
                pipeline(phone, request, 8);
                drain(phone, std::chrono::seconds(1));
            } catch (Poco::Exception&) {
                // Gave way to another: the flood goes on.
            }
        }
    }
    EXPECT_LE(grown(), windows() * kWindowBytes);
    const std::string log = since();
    EXPECT_EQ(std::string::npos, log.find(std::string(1000, 's')));
    const std::size_t unexpected = log.find("unexpected request");
    ASSERT_NE(std::string::npos, unexpected);
    const std::size_t lineStart = log.rfind('\n', unexpected) + 1;
    EXPECT_NE(std::string::npos, log.substr(lineStart, unexpected - lineStart).find("127.0.21."));
}

// Six wrong answers within 3 s on a quiet server, one per connection as a user who
// mistypes would: the lock-out is written although the attempt's own lines filled the
// window, and the count of those left out comes when the window ends, with no later line
// of a peer to carry it.
TEST_F(PeerLinesTest, TheLockOutIsWrittenAndTheWindowsCountComesWithoutALaterLine)
{
    for (int i = 0; i < 6; ++i)
        mistype("127.0.22.1", "wrong " + std::to_string(i));
    EXPECT_TRUE(server.waitForLog("too many failed authentications from 127.0.22.1", std::chrono::milliseconds(25000)));
    ASSERT_TRUE(server.waitForLog("more lines caused by peers left out", std::chrono::milliseconds(25000)));
    const std::string log = since();
    EXPECT_EQ(log.size(), log.find('\n', log.find("more lines caused by peers left out")) + 1)
        << "the count is the log's last line: " << log;
}
