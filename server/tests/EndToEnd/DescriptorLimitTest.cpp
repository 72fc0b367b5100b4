// The real binary started with a low limit of descriptors, soft and hard (a small machine,
// a service's usual 1 024): connections that never authenticate, from more addresses than
// there are descriptors or places, leave room for a fresh phone, and never push out a
// phone that authenticated. Loopback has all of 127.0.0.0/8: a client bound to 127.0.x.y
// stands for another address.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "NotingServer.h"
#include "Phone.h"
#include "ServerProcess.h"
#include "Util/FileDescriptor.h"

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char* const kRemoteId = kNotingRemoteId;
const char* const kPassword = "correct horse";

// The `i`th address of a flood: 127.0.x.y, never 127.0.0.1 (the server's) nor 127.0.0.2
// (the phone's).
std::string floodAddress(std::size_t i)
{
    return "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}

// The noting remote's server, started with `descriptors` as its limit, soft and hard (the
// server raises its soft limit to the hard one). This process raises its own: it holds
// the flood's end of every connection.
class LowLimitServer
{
public:
    explicit LowLimitServer(std::size_t descriptors)
    {
        raiseDescriptorLimit();
        notes = server.home() + "/notes.txt";
        server.setDescriptorLimit(descriptors);
        started = server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)});
    }
    ~LowLimitServer()
    {
        server.signal(SIGTERM);
        EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
    }

    // Whether the action "mark" with `tag` ran.
    bool ran(const std::string& tag) { return eventually([&] { return noted(notes, tag); }, seconds(30)); }

    ServerProcess server;
    std::string notes;
    bool started = false;
};

// Sends one byte on every connection still open every `period`, until stopped.
class Trickle
{
public:
    Trickle(std::vector<Poco::Net::StreamSocket>& sockets, std::chrono::seconds period)
        : _thread([this, &sockets, period] {
              std::unique_lock<std::mutex> lock(_mutex);
              while (!_changed.wait_for(lock, period, [this] { return _stopped; }))
                  for (Poco::Net::StreamSocket& socket : sockets)
                      if (!closedByServer(socket))
                          (void)::send(socket.impl()->sockfd(), "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          })
    {
    }
    ~Trickle()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopped = true;
        }
        _changed.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stopped = false;
    std::thread _thread;
};

} // namespace

// At a limit of 256, 271 connections from 271 addresses send a first frame's length and
// one byte, then a byte every 50 s, and never authenticate: a fresh phone still gets in
// and acts, long before the two minutes of silence could have made room for it. The same
// at the least limit the server is made for, 64, with 79 addresses.
TEST(DescriptorLimit, AFreshPhoneGetsInBesideFirstFramesTrickledFromMoreAddressesThanDescriptors)
{
    const struct { std::size_t descriptors, addresses; } rows[] = {{256, 271}, {64, 79}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.descriptors);
        LowLimitServer low(row.descriptors);
        ASSERT_TRUE(low.started) << low.server.output() << low.server.error();
        const Clock::time_point flooded = Clock::now();
        const ByteVector head = client_frames::frameHead(1000, 1);
        std::vector<Poco::Net::StreamSocket> trickling;
        for (std::size_t i = 0; i < row.addresses; ++i) {
            try {
                Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
                socket.impl()->bind(Poco::Net::SocketAddress(floodAddress(i), 0), false);
                socket.connect(
                    Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(low.server.tcpPort())),
                    Poco::Timespan(2, 0));
                socket.sendBytes(head.data(), static_cast<int>(head.size()));
                trickling.push_back(socket);
            } catch (Poco::Exception&) {
                // Not taken in: the server accepts nobody more.
            }
        }
        Trickle trickle(trickling, seconds(50));
        bool served = false;
        int attempt = 0;
        for (; !served && Clock::now() < flooded + seconds(row.descriptors == 256 ? 60 : 30); ++attempt) {
            try {
                Phone phone(low.server.tcpPort(), "127.0.0.2", Poco::Timespan(5, 0));
                phone.openRemote(kRemoteId);
                const std::string tag = "fresh " + std::to_string(attempt);
                phone.send(Phone::action(kRemoteId, "mark", {tag}));
                served = low.ran(tag);
            } catch (Poco::Exception&) {
                // Not accepted, or no answer: try again.
            }
        }
        EXPECT_TRUE(served) << attempt << " attempts in "
                            << std::chrono::duration_cast<seconds>(Clock::now() - flooded).count()
                            << " s after the flood";
    }
}

// At a limit of 1 024 with security on, 4 096 addresses shake hands and wait at the
// password prompt, holding every place; then the authenticated phone's address opens a
// second connection, a new login and another phone's, three times over: the phone keeps
// its connection and its actions run.
TEST(DescriptorLimit, PromptsOfManyAddressesNeverPushOutAnAuthenticatedPhoneOfAnAddressAtItsShare)
{
    LowLimitServer low(1024);
    ASSERT_TRUE(low.started) << low.server.output() << low.server.error();
    ServerProcess& server = low.server;
    ASSERT_EQ(200, httpCall(server.httpPort(), "/system/config", {{"Content-Type", "application/json"}},
                            std::string("{\"security\": {\"mode\": \"anonymous\", \"password\": \"") + kPassword + "\"}}")
                       .status);
    // Logs in and loads the remote.
    const auto login = [](Phone& phone) {
        phone.handshake();
        phone.send(phone.authentication(phone.answer(kPassword)));
        ASSERT_EQ(1, Phone::decode(phone.receiveFrame()).getSecurity());
        phone.send(Packet().setAction(3).setID(kRemoteId).setSource("phone"));
        phone.receiveFrame();
    };
    Phone phone(server.tcpPort(), "127.0.0.2");
    login(phone);
    const std::size_t count = 4096, senders = 4;
    std::vector<std::vector<std::unique_ptr<Phone>>> prompts(senders);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += senders) {
                try {
                    auto prompt = std::make_unique<Phone>(server.tcpPort(), floodAddress(i), Poco::Timespan(5, 0));
                    prompt->handshake();
                    prompts[t].push_back(std::move(prompt));
                } catch (Poco::Exception&) {
                    // Closed unanswered: it gave way.
                }
                // What the server closed, this side closes too.
                if (i % 256 == t)
                    for (auto& held : prompts[t])
                        if (held && closedByServer(held->socket()))
                            held.reset();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // They filled every place: those past them gave way.
    std::size_t open = 0;
    for (auto& sender : prompts)
        for (auto& held : sender)
            open += held && !closedByServer(held->socket()) ? 1 : 0;
    EXPECT_LT(open, 1024u);
    std::vector<std::unique_ptr<Phone>> behind;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Poco::Net::StreamSocket second = connectFrom("127.0.0.2", server.tcpPort());
        behind.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.0.2"));
        login(*behind.back());
        auto other = std::make_unique<Phone>(server.tcpPort(), "127.0.0.2");
        other->handshake();
        behind.push_back(std::move(other));
        const std::string tag = "phone " + std::to_string(round);
        EXPECT_FALSE(closedByServer(phone.socket()));
        phone.send(Phone::action(kRemoteId, "mark", {tag}));
        EXPECT_TRUE(low.ran(tag));
    }
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("a connection of 127.0.0.2 gave way"));
}
