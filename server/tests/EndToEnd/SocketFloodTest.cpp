// A script's socket to a peer that never stops sending, against the real binary: the
// other phones are still answered, and a stop ends in bounded time.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.flood";
// Well above what one answer takes on a loaded machine, far below what a queue of
// socket data behind which the answer waits would take (it never came).
const Milliseconds kAnswerLimit(15000);
const Milliseconds kExitLimit(30000);

// "open" connects a socket whose ondata takes 5 ms of the event loop per call.
std::string writeFloodRemote(const std::string& root)
{
    writeFile(root + "/flood/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Flood\nmeta.author=Tests\n");
    writeFile(root + "/flood/remote.lua",
              "actions.open = function(port)\n"
              "  s = libs.socket.new()\n"
              "  s:ondata(function(d)\n"
              "    if not flooded then flooded = true libs.log.info('flood begins') end\n"
              "    local t = os.clock() + 0.005 while os.clock() < t do end\n"
              "  end)\n"
              "  s:connect('127.0.0.1', tonumber(port))\n"
              "end\n"
              "actions.hello = function(who) libs.log.info('hello ' .. who) end\n");
    return root;
}

// A peer on loopback that accepts one connection and sends to it until stopped or
// the connection ends.
class FloodingPeer
{
public:
    FloodingPeer() : _listener(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        _thread = std::thread([this] { run(); });
    }
    ~FloodingPeer()
    {
        _stop = true;
        _thread.join();
    }

    int port() const { return _listener.address().port(); }
    std::size_t sent() const { return _sent; }

private:
    void run()
    {
        try {
            while (!_stop && !_listener.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) {
            }
            if (_stop)
                return;
            Poco::Net::StreamSocket client = _listener.acceptConnection();
            client.setSendTimeout(Poco::Timespan(0, 200000));
            const std::string piece(64 * 1024, 'f');
            while (!_stop) {
                try {
                    _sent += static_cast<std::size_t>(client.sendBytes(piece.data(), static_cast<int>(piece.size())));
                } catch (const Poco::TimeoutException&) {
                    // The server reads no faster than its script takes the data.
                } catch (const Poco::IOException& e) {
                    // So does a send whose time ran out before a byte went: the system
                    // says it would block, which Poco reports as an I/O error.
                    if (e.code() != EAGAIN && e.code() != EWOULDBLOCK)
                        throw;
                }
            }
        } catch (const Poco::Exception&) {
            // The server closed the connection.
        }
    }

    Poco::Net::ServerSocket _listener;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _sent{0};
    std::thread _thread;
};

TEST(SocketFlood, OtherPhonesAreAnsweredAndSigtermEndsTheServerWhileThePeerSends)
{
    ServerProcess server;
    ASSERT_TRUE(server.startReady({"--remotes=" + writeFloodRemote(server.home() + "/fixture")}))
        << server.output() << server.error();
    FloodingPeer peer;

    Phone flooded(server.tcpPort());
    flooded.openRemote(kRemoteId);
    flooded.send(Phone::action(kRemoteId, "open", {std::to_string(peer.port())}));
    ASSERT_TRUE(server.waitForLog("flood begins")) << readFile(server.logFile());

    Phone other(server.tcpPort());
    other.openRemote(kRemoteId);
    for (int i = 0; i < 5; ++i) {
        const std::size_t before = peer.sent();
        other.send(Phone::action(kRemoteId, "hello", {std::to_string(i)}));
        EXPECT_TRUE(server.waitForLog("hello " + std::to_string(i), kAnswerLimit)) << "round " << i;
        // The peer is still sending: the flood goes on beside the answers.
        EXPECT_TRUE(waitUntil([&] { return peer.sent() > before; }, kAnswerLimit)) << "round " << i;
    }

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(kExitLimit)) << readFile(server.logFile());
}

}  // namespace
