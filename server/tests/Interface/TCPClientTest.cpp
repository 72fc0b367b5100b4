#include "Interface/TCPClient.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketReactor.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/Eventually.h"
#include "Fakes/FixedKeySource.h"
#include "Interface/ReactorThread.h"
#include "InterfaceTestSupport.h"

using namespace interface_test;

namespace {

// Takes the client's packets and admits every large frame.
class CountingReceiver : public TCPClientReceiver
{
public:
    void onPacket(TCPClient&, PacketHolder& holder) override { ids.push_back(holder.packet.getID()); }
    bool admitsLargeFrame(TCPClient&) override { return true; }

    std::vector<std::string> ids;
};

// A client on a connected loopback socket, fed by the test (the reactor never
// runs, so the test thread stands in for it).
class TCPClientTest : public ::testing::Test
{
protected:
    TCPClientTest()
        : _listener(Poco::Net::SocketAddress("127.0.0.1", 0))
        , _peer(_listener.address())
        , _client(_listener.acceptConnection(), _reactor, _keys, Poco::UUID::null())
    {
        _client.setReceiver(&_receiver);
    }

    // Feeds `bytes` in reads of `readSize`, as the reactor would.
    void feed(const ByteVector& bytes, std::size_t readSize)
    {
        for (std::size_t offset = 0; offset < bytes.size(); offset += readSize)
            ASSERT_TRUE(_client.processData(bytes.data() + offset, std::min(readSize, bytes.size() - offset)));
    }

    FixedKeySource _keys{"secret"};
    Poco::Net::SocketReactor _reactor;
    Poco::Net::ServerSocket _listener;
    Poco::Net::StreamSocket _peer;
    CountingReceiver _receiver;
    TCPClient _client;
};

// A frame of several MiB arriving 1024 bytes at a time costs each byte a few
// copies at most (append, growth, one move), not one copy per read: copying
// the whole partial frame per read would be some 18 GB here.
TEST_F(TCPClientTest, LargeFrameCostsWorkLinearInItsSize)
{
    Packet packet = syncHashRequest("small");
    ByteVector stream = frameOf(packet);
    packet.setID("large").setSource(std::string(6 * 1024 * 1024, 's'));
    const ByteVector large = frameOf(packet);
    stream.insert(stream.end(), large.begin(), large.end());
    const ByteVector tail = frameOf(syncHashRequest("after"));
    stream.insert(stream.end(), tail.begin(), tail.end());

    feed(stream, 1024);
    EXPECT_EQ(_receiver.ids, (std::vector<std::string>{"small", "large", "after"}));
    EXPECT_LE(_client.receiveBytesCopied(), 4 * stream.size());
    EXPECT_GE(_client.receiveBytesCopied(), large.size());
}

// Many small frames split at every possible point are cut exactly, and the
// buffer never holds more than one partial frame.
TEST_F(TCPClientTest, FramesSplitAnywhereComeOutWhole)
{
    ByteVector stream;
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back(std::to_string(i));
        const ByteVector frame = frameOf(syncHashRequest(sent.back()));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (std::size_t readSize : {1u, 3u, 7u, 64u, 1000u}) {
        _receiver.ids.clear();
        feed(stream, readSize);
        EXPECT_EQ(_receiver.ids, sent) << "reads of " << readSize;
    }
}

// Reads of whole frames charge nothing; the bytes of an unfinished frame are charged
// before they are kept, as many as the buffer holds and never more than the frame (the
// buffer grows no further than its end), and given back once it is whole. A refused
// charge ends the link and nothing of the frame is kept.
TEST_F(TCPClientTest, UnfinishedFramesAreChargedBeforeTheyAreKept)
{
    auto account = std::make_shared<RecordingFrameAccount>();
    _client.setAccount(account);
    const ByteVector small = frameOf(syncHashRequest("small"));
    feed(small, small.size());
    EXPECT_TRUE(account->charges().empty());

    Packet packet = syncHashRequest("large");
    packet.setSource(std::string(200 * 1024, 's'));
    const ByteVector large = frameOf(packet);
    const std::size_t read = 16 * 1024;
    feed(large, read);
    // The buffer's growth is charged as it comes, from the first read's bytes up to the
    // whole frame (doubling past its end would hold 256 KiB).
    const std::vector<std::size_t> charges = account->charges();
    ASSERT_GE(charges.size(), 3u);
    EXPECT_EQ(read, charges.front());
    for (std::size_t i = 1; i + 1 < charges.size(); ++i)
        EXPECT_LT(charges[i - 1], charges[i]) << i;
    EXPECT_EQ(large.size(), charges[charges.size() - 2]);
    EXPECT_EQ(0u, charges.back());
    EXPECT_TRUE(account->framed().back());
    EXPECT_EQ(_receiver.ids, (std::vector<std::string>{"small", "large"}));

    account->setVerdict(FrameAccount::Verdict::Close);
    EXPECT_FALSE(_client.processData(large.data(), 100));
    feed(small, small.size());
    EXPECT_EQ(_receiver.ids, (std::vector<std::string>{"small", "large", "small"}));
}

// Holds the client back after every `every` packets, as a connection with its share of
// requests in progress is held. Reactor thread.
class HoldingReceiver : public TCPClientReceiver
{
public:
    explicit HoldingReceiver(std::size_t every) : _every(every) {}

    void onPacket(TCPClient&, PacketHolder& holder) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ids.push_back(holder.packet.getID());
    }
    bool admitsLargeFrame(TCPClient&) override { return true; }
    bool holdsBack(TCPClient&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ids.size() % _every == 0;
    }

    std::vector<std::string> ids()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ids;
    }

private:
    const std::size_t _every;
    std::mutex _mutex;
    std::vector<std::string> _ids;
};

// A client on a running reactor thread, with a peer that sends its whole burst in one
// write.
class TCPClientHoldTest : public ::testing::Test
{
protected:
    TCPClientHoldTest()
        : _listener(Poco::Net::SocketAddress("127.0.0.1", 0))
        , _peer(_listener.address())
        , _accepted(_listener.acceptConnection())
        , _client(_accepted, _loop.reactor(), _keys, Poco::UUID::null())
    {
        _client.setReceiver(&_receiver);
        _client.attach();
        _loop.start();
    }
    ~TCPClientHoldTest() override { _loop.stop(); }

    std::vector<std::string> sendBurst(int count)
    {
        ByteVector stream;
        std::vector<std::string> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(std::to_string(i));
            const ByteVector frame = frameOf(syncHashRequest(sent.back()));
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        _peer.sendBytes(stream.data(), static_cast<int>(stream.size()));
        return sent;
    }

    // True once the client is held with `count` packets handed over.
    bool heldAt(std::size_t count)
    {
        return eventually([&] { return _client.isHeld() && _receiver.ids().size() == count; });
    }

    FixedKeySource _keys{"secret"};
    ReactorThread _loop{Poco::Timespan(0, 100000)};
    Poco::Net::ServerSocket _listener;
    Poco::Net::StreamSocket _peer;
    Poco::Net::StreamSocket _accepted;  // the client's socket
    HoldingReceiver _receiver{10};
    TCPClient _client;
};

// Held back, the client hands over nothing more; each resume takes up the frames it had
// read already (the peer sends nothing more), so the whole burst comes in order.
TEST_F(TCPClientHoldTest, HeldClientHandsOverNothingUntilResumedAndLosesNoFrame)
{
    const std::vector<std::string> sent = sendBurst(95);
    for (std::size_t count = 10; count < sent.size(); count += 10) {
        ASSERT_TRUE(heldAt(count)) << count;
        _client.resume();
    }
    ASSERT_TRUE(eventually([&] { return _receiver.ids().size() == sent.size(); }));
    EXPECT_EQ(sent, _receiver.ids());
    EXPECT_FALSE(_client.isHeld());
}

// The events the loop's poll sets wait for on descriptor `fd`, as the system lists
// them (0: in none).
unsigned waitedEvents(int fd)
{
    std::vector<std::string> names;
    Poco::File("/proc/self/fd").list(names);
    for (const std::string& name : names) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + name;
        if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || std::string(target) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + name);
        std::string line;
        while (std::getline(info, line)) {
            int watched = -1;
            unsigned events = 0;
            if (std::sscanf(line.c_str(), "tfd: %d events: %x", &watched, &events) == 2 && watched == fd)
                return events;
        }
    }
    return 0;
}

// Held, the client's loop does not wait for the bytes it leaves unread; once its
// replies have left, not for room to write either. Woken for what no handler takes,
// the loop would turn at full speed for as long as the connection lasts.
TEST_F(TCPClientHoldTest, AHeldClientOrOneWithNothingToWriteDoesNotWakeItsLoop)
{
    const int fd = _accepted.impl()->sockfd();
    sendBurst(15);
    ASSERT_TRUE(heldAt(10));
    sendBurst(5);  // left in the socket while the client is held
    EXPECT_EQ(0u, waitedEvents(fd) & (EPOLLIN | EPOLLOUT)) << std::hex << waitedEvents(fd);
    // The resume takes up the frames read already on a writable notice, then reads the
    // socket until the next hold.
    _client.resume();
    ASSERT_TRUE(heldAt(20));
    EXPECT_EQ(0u, waitedEvents(fd) & (EPOLLIN | EPOLLOUT)) << std::hex << waitedEvents(fd);
    _client.resume();
    EXPECT_TRUE(eventually([&] { return !_client.isHeld(); }));
    EXPECT_TRUE(eventually([&] { return (waitedEvents(fd) & (EPOLLIN | EPOLLOUT)) == EPOLLIN; }))
        << std::hex << waitedEvents(fd);
    sendBurst(3);
    EXPECT_TRUE(eventually([&] { return _receiver.ids().size() == 23; }));
}

// A resume that comes while the reactor thread decides to hold keeps it from holding
// (here: before it decides); a close of a held client still ends its link.
TEST_F(TCPClientHoldTest, EarlyResumeSkipsOneHoldAndCloseEndsAHeldClient)
{
    _client.resume();
    sendBurst(45);
    ASSERT_TRUE(heldAt(20));
    _client.close();
    EXPECT_TRUE(eventually([&] { return !_client.isAttached(); }));
    EXPECT_EQ(20u, _receiver.ids().size());
}

} // namespace
