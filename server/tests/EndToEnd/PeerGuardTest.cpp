// What a peer without the password gets from the real binary with security on: nothing,
// at a small cost. Its guesses are refused after a few failures (by address, over one
// connection or many), the log lines it causes are throttled in all, a phone waiting at
// the password prompt keeps its place under a flood from many addresses, and a session
// that authenticated with encryption takes only encrypted packets. Loopback has all of
// 127.0.0.0/8: a client bound to 127.0.x.y stands for another address.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Model/Framing.h"
#include "Phone.h"
#include "Server/UnauthenticatedBounds.h"
#include "NotingServer.h"
#include "ServerProcess.h"
#include "Util/FileDescriptor.h"

namespace {

const char* const kRemoteId = kNotingRemoteId;
const char* const kPassword = "correct horse";

std::size_t countIn(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// How a connection's replies ended: the server closed it, reset it, or fell silent.
enum class End { Closed, Reset, Silent };

// The Security of every reply read until the connection ends or is silent for `quiet`,
// and how it ended.
std::pair<std::vector<int>, End> repliesUntilTheEnd(Phone& phone, std::chrono::seconds quiet)
{
    std::vector<int> out;
    phone.socket().setReceiveTimeout(Poco::Timespan(static_cast<long>(quiet.count()), 0));
    try {
        for (;;)
            out.push_back(Phone::decode(phone.receiveFrame()).getSecurity());
    } catch (Poco::TimeoutException&) {
        return {out, End::Silent};
    } catch (Poco::Net::ConnectionResetException&) {
        return {out, End::Reset};
    } catch (Poco::Exception&) {
        return {out, End::Closed};
    }
}

// The Security of every reply read until the server closes the connection or is silent
// for `quiet`.
std::vector<int> securities(Phone& phone, std::chrono::seconds quiet = std::chrono::seconds(5))
{
    return repliesUntilTheEnd(phone, quiet).first;
}

// `count` answers of `phone` in one run of frames, as a client pipelines them: the one at
// `rightAt` (none when negative) holds the password, the others guesses.
ByteVector pipelinedAnswers(Phone& phone, int count, int rightAt = -1)
{
    ByteVector answers;
    for (int i = 0; i < count; ++i) {
        const ByteVector frame = client_frames::frameOf(
            phone.authentication(phone.answer(i == rightAt ? kPassword : "guess " + std::to_string(i))));
        answers.insert(answers.end(), frame.begin(), frame.end());
    }
    return answers;
}

class PeerGuardTest : public NotingServerTest
{
protected:
    // Security on, as the README says: mode "anonymous" with a password, set through the
    // system API.
    void secure(bool encryption)
    {
        const std::string body = std::string("{\"security\": {\"mode\": \"anonymous\", \"password\": \"") + kPassword +
                                 "\", \"encryption\": " + (encryption ? "true" : "false") + "}}";
        ASSERT_EQ(200, httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}}, body).status);
    }

    // A phone of `from` that shook hands and answered with `secret`: the Security of the
    // answer (1 or 0 let in, 2 denied), or -1 when the connection was closed unanswered.
    int login(const std::string& from, const std::string& secret)
    {
        Phone phone(server.tcpPort(), from);
        phone.handshake();
        phone.send(phone.authentication(phone.answer(secret)));
        try {
            return Phone::decode(phone.receiveFrame()).getSecurity();
        } catch (Poco::Exception&) {
            return -1;
        }
    }

};

} // namespace

// One connection pipelines a thousand answers, the 500th right: the few first are
// checked and denied, then its connection is closed and the right one never looked at.
// Another address is served at once, and a user who mistypes once gets in.
TEST_F(PeerGuardTest, AGuesserOnOneConnectionIsClosedAfterTheFewFailures)
{
    secure(false);
    Phone guesser(server.tcpPort(), "127.0.3.1");
    guesser.handshake();
    const ByteVector answers = pipelinedAnswers(guesser, 1000, 499);
    guesser.socket().sendBytes(answers.data(), static_cast<int>(answers.size()));
    EXPECT_EQ(std::vector<int>(5, 2), securities(guesser, std::chrono::seconds(20)));
    EXPECT_EQ(2, login("127.0.3.1", kPassword)) << "refused unseen while the wait lasts";
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("authenticated without encryption"));

    EXPECT_EQ(1, login("127.0.3.2", kPassword));
    Phone user(server.tcpPort(), "127.0.3.3");
    user.handshake();
    user.send(user.authentication(user.answer("correct hrose")));
    user.send(user.authentication(user.answer(kPassword)));
    EXPECT_EQ((std::vector<int>{2, 1}), securities(user, std::chrono::seconds(2)));

    // The real user of the locked address gets in once the wait is over (a few seconds:
    // each failure after the few doubles it).
    EXPECT_TRUE(eventually([&] { return login("127.0.3.1", kPassword) == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(1u, countIn(readFile(server.logFile()), "too many failed authentications from 127.0.3.1"));
}

// The denial reaches the phone before its connection is closed, as the lock-out starts
// and during it: a thousand and one answers pipelined on one connection get the denials
// of the few checked, then the close; a phone of another address whose fifth answer on
// its fifth connection starts a lock-out is told so, and so is its next answer.
TEST_F(PeerGuardTest, TheDenialReachesThePhoneBeforeItsConnectionIsClosed)
{
    secure(false);
    Phone guesser(server.tcpPort(), "127.0.5.1");
    guesser.handshake();
    const ByteVector answers = pipelinedAnswers(guesser, 1001);
    guesser.socket().sendBytes(answers.data(), static_cast<int>(answers.size()));
    const auto pipelined = repliesUntilTheEnd(guesser, std::chrono::seconds(20));
    EXPECT_EQ(std::vector<int>(5, 2), pipelined.first);
    EXPECT_EQ(End::Closed, pipelined.second);

    for (int i = 1; i <= 6; ++i) {
        Phone phone(server.tcpPort(), "127.0.5.2");
        phone.handshake();
        phone.send(phone.authentication(phone.answer("guess")));
        const auto replies = repliesUntilTheEnd(phone, std::chrono::seconds(i < 5 ? 1 : 10));
        EXPECT_EQ(std::vector<int>{2}, replies.first) << "answer " << i;
        EXPECT_EQ(i < 5 ? End::Silent : End::Closed, replies.second) << "answer " << i;
    }
}

// Many connections of one address, one answer each, the 30th right: past the few
// failures every answer of the address is refused unseen, the right one included, while
// a phone of another address gets in.
TEST_F(PeerGuardTest, AGuesserOnManyConnectionsOfOneAddressIsRefusedAfterTheFewFailures)
{
    secure(false);
    int denied = 0;
    for (int i = 0; i < 40; ++i)
        denied += login("127.0.4.1", i == 29 ? kPassword : "guess " + std::to_string(i)) == 2 ? 1 : 0;
    EXPECT_EQ(40, denied);
    EXPECT_EQ(1, login("127.0.4.2", kPassword));
}

// A flood of every kind of line a peer causes (connections that shake hands and go,
// requests before authentication, wrong answers from many addresses, connections giving
// way, bad datagrams, discovery requests, web files not found) writes a few lines per
// window in all, the log's every line counted; the next window starts with the count of
// those left out.
TEST_F(PeerGuardTest, EveryLineAPeerCausesIsThrottledInAllUnderAFlood)
{
    secure(false);
    const auto start = std::chrono::steady_clock::now();
    std::size_t caused = 0;
    // Connections that shake hands and go, each from another address.
    for (int c = 0; c < 40; ++c) {
        Phone phone(server.tcpPort(), "127.0.4." + std::to_string(c + 1));
        phone.handshake();
        caused += 4;  // its coming, its handshake and client nonce, its end
    }
    // Requests before authentication, pipelined.
    for (int c = 0; c < 20; ++c) {
        Phone phone(server.tcpPort(), "127.0.5." + std::to_string(c + 1));
        ByteVector requests;
        for (int i = 0; i < 50; ++i) {
            const ByteVector frame = client_frames::frameOf(Phone::action(kRemoteId, "mark", {"never"}));
            requests.insert(requests.end(), frame.begin(), frame.end());
        }
        phone.socket().sendBytes(requests.data(), static_cast<int>(requests.size()));
        securities(phone, std::chrono::seconds(2));
        caused += 2;
    }
    // Wrong answers, one per address.
    for (int c = 0; c < 30; ++c) {
        EXPECT_EQ(2, login("127.0.6." + std::to_string(c + 1), "guess"));
        ++caused;
    }
    // Connections of one address that each hold most of a first frame: past its bound
    // each new one makes an older one give way.
    const std::size_t each = static_cast<std::size_t>(kMaxUnauthenticatedFrameSize) - 100;
    const ByteVector partial = client_frames::frameHead(static_cast<std::uint32_t>(kMaxUnauthenticatedFrameSize), each);
    std::vector<Poco::Net::StreamSocket> holders;
    for (int c = 0; c < 30; ++c) {
        holders.push_back(connectFrom("127.0.7.1", server.tcpPort()));
        holders.back().sendBytes(partial.data(), static_cast<int>(partial.size()));
        ++caused;
    }
    // Bad datagrams.
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.1", 0));
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    const std::string bad = "\x00\x00\x01\x00garbage";
    for (int i = 0; i < 300; ++i) {
        udp.sendTo(bad.data(), static_cast<int>(bad.size()), target);
        ++caused;
    }
    // Discovery requests, and web files that are not there.
    std::string discovery;
    const unsigned char pattern[] = {0x36, 0x4e, 0x20, 0x54, 0x7c, 0x2d, 0x41, 0x72, 0x2d, 0x41};
    for (int i = 0; i < 30; ++i)
        discovery += static_cast<char>(pattern[i % 10]);
    const Poco::Net::SocketAddress discoveryTarget("127.0.0.1", static_cast<Poco::UInt16>(server.discoveryPort()));
    for (int i = 0; i < 100; ++i) {
        udp.sendTo(discovery.data(), static_cast<int>(discovery.size()), discoveryTarget);
        ++caused;
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(404, httpCall(server.httpPort(), "/no-such-file-" + std::to_string(i)).status);
        ++caused;
    }
    ASSERT_TRUE(eventually([&] { return closedByServer(holders.front()); })) << "no connection gave way";

    // A later window starts with the count.
    const bool counted = eventually(
        [&] {
            udp.sendTo(bad.data(), static_cast<int>(bad.size()), target);
            return readFile(server.logFile()).find("more lines caused by peers left out") != std::string::npos;
        },
        std::chrono::seconds(40), std::chrono::milliseconds(200));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(counted);
    const std::string log = readFile(server.logFile());
    const std::size_t lines = countIn(log, "unexpected request") + countIn(log, "authentication failed") +
                              countIn(log, "gave way") + countIn(log, "udp corrupt frame") +
                              countIn(log, "closed: requests before authentication");
    const std::size_t windows = static_cast<std::size_t>(seconds) / 10 + 2;
    EXPECT_LE(lines, 11 * windows) << lines << " lines of " << caused << " in " << seconds << " s";
    EXPECT_LT(lines * 10, caused);
    // And every line the log took from the flood's first one on, whatever it says (the
    // log is written a moment after its lines come: the start's may come in late).
    const std::size_t first = log.rfind('\n', log.find("127.0.4.1:"));
    ASSERT_NE(std::string::npos, first);
    const std::string since = log.substr(first + 1);
    const auto all = static_cast<std::size_t>(std::count(since.begin(), since.end(), '\n'));
    EXPECT_LE(all, 11 * windows) << since;
}

// A phone that shook hands and takes seconds to answer (a user typing the password, a
// slow link) keeps its place while connections from more addresses than there are
// places come and sit without a word; it is let in.
TEST_F(PeerGuardTest, APhoneAtThePasswordPromptKeepsItsPlaceUnderAFloodFromManyAddresses)
{
    secure(false);
    raiseDescriptorLimit();
    const std::size_t places = UnauthenticatedBounds::placesFor(descriptorLimit());
    Phone phone(server.tcpPort(), "127.0.8.1");
    phone.handshake();
    const auto typed = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const ByteVector some = client_frames::frameHead(256, 100);
    const std::size_t count = places + 300, senders = 4;
    std::vector<std::vector<Poco::Net::StreamSocket>> flood(senders);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += senders) {
                const std::string from = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
                try {
                    flood[t].push_back(connectFrom(from, server.tcpPort()));
                    flood[t].back().sendBytes(some.data(), static_cast<int>(some.size()));
                } catch (Poco::Exception&) {
                    // Closed already: it gave way.
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Some gave way (their lines may be left out of the log: the flood's comings take the
    // peers' throttle too).
    EXPECT_TRUE(eventually([&] {
        for (auto& sockets : flood)
            for (auto& socket : sockets)
                if (closedByServer(socket))
                    return true;
        return false;
    }));
    std::this_thread::sleep_until(typed);
    phone.send(phone.authentication(phone.answer(kPassword)));
    EXPECT_EQ(1, Phone::decode(phone.receiveFrame()).getSecurity());
}

// With encryption on, a session that authenticated takes only encrypted packets: a plain
// request over TCP goes unanswered and a plain datagram naming the session does not run,
// each logged; encrypted ones are served.
TEST_F(PeerGuardTest, AnEncryptedSessionRefusesPlainPacketsOverTcpAndUdp)
{
    secure(true);
    Phone phone(server.tcpPort(), "127.0.9.1");
    phone.handshake();
    phone.send(phone.authentication(phone.answer(kPassword)));
    ASSERT_EQ(0, Phone::decode(phone.receiveFrame(), kPassword).getSecurity());
    phone.send(Packet().setAction(3).setID(kRemoteId).setSource("phone"), 1, kPassword);
    phone.receiveFrame();

    phone.send(Packet().setAction(10).setSource("phone"));  // plain: no answer
    phone.send(Phone::action(kRemoteId, "mark", {"plain tcp"}));
    phone.send(Packet().setAction(10).setSource("phone").setID("encrypted"), 1, kPassword);
    const Packet hash = Phone::decode(phone.receiveFrame(), kPassword);
    EXPECT_EQ(10, hash.getResponse());
    EXPECT_TRUE(hash.hasHash()) << "the first answer is the encrypted request's";

    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.9.1", 0));
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    Packet plain = Phone::action(kRemoteId, "mark", {"plain udp"});
    plain.setSession(phone.session().toString());
    const ByteVector plainFrame = client_frames::frameOf(plain);
    udp.sendTo(plainFrame.data(), static_cast<int>(plainFrame.size()), target);
    Packet sealed = Phone::action(kRemoteId, "mark", {"encrypted udp"});
    sealed.setSession(phone.session().toString());
    const ByteVector sealedFrame = client_frames::frameOf(sealed, kPassword);
    udp.sendTo(sealedFrame.data(), static_cast<int>(sealedFrame.size()), target);
    phone.send(Phone::action(kRemoteId, "mark", {"encrypted tcp"}), 1, kPassword);

    EXPECT_TRUE(eventually([&] { return noted(notes, "encrypted udp") && noted(notes, "encrypted tcp"); }));
    EXPECT_FALSE(noted(notes, "plain tcp"));
    EXPECT_FALSE(noted(notes, "plain udp"));
    EXPECT_TRUE(server.waitForLog("plain packet on an encrypted session refused"));
}

// As measured: guessers at 4 096 addresses each answer wrongly once over TCP. Meanwhile a
// phone with the right password logs in from a fresh address and from an address whose
// phone logged in seconds before, and once more after the guessing.
TEST_F(PeerGuardTest, GuessersAtFourThousandAddressesLeaveRoomForPhonesWithThePassword)
{
    secure(false);
    ASSERT_EQ(1, login("127.0.31.1", kPassword));
    std::vector<int> during;
    int denied = 0;
    for (int i = 0; i < 4096; ++i) {
        denied += login("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "guess") == 2 ? 1 : 0;
        if (i % 1024 == 1023) {
            during.push_back(login("127.0.31." + std::to_string(2 + i / 1024), kPassword));
            during.push_back(login("127.0.31.1", kPassword));
        }
    }
    EXPECT_EQ(4096, denied) << "each guess was checked and denied";
    EXPECT_EQ(std::vector<int>(8, 1), during) << "1: let in, 2: denied, -1: closed unanswered";
    EXPECT_EQ(1, login("127.0.31.9", kPassword));
    EXPECT_EQ(1, login("127.0.31.1", kPassword));
}
