// What one device, and one address before authentication, may make the real binary
// hold: a device's unfinished frames are in its account (past the bound one frame may
// finish, so the largest frame is never refused), and before authentication the
// connections and the bytes of unfinished frames are bounded per address and in all, the
// address holding most giving way, so a fresh phone always gets in. Loopback has all of
// 127.0.0.0/8: a client bound to 127.0.0.x stands for another address.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Fakes/ResidentMemory.h"
#include "Model/Framing.h"
#include "Model/Records.h"
#include "Phone.h"
#include "Server/ConnectionFlow.h"
#include "Server/UnauthenticatedBounds.h"
#include "NotingServer.h"
#include "ServerProcess.h"
#include "Util/FileDescriptor.h"

namespace {

const char* const kRemoteId = kNotingRemoteId;

bool writable(Poco::Net::StreamSocket& socket)
{
    pollfd fd = {socket.impl()->sockfd(), POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLOUT) != 0;
}

class DeviceMemoryTest : public NotingServerTest
{
protected:
    // A phone of `from` answered: its action runs.
    void expectAnswered(const std::string& from, const std::string& tag)
    {
        Phone phone(server.tcpPort(), from);
        phone.openRemote(kRemoteId);
        phone.send(Phone::action(kRemoteId, "mark", {tag}));
        EXPECT_TRUE(eventually([&] { return noted(notes, tag); }, std::chrono::seconds(30))) << tag;
    }

};

// Sixteen connections of one device each send all but the last KiB of the largest
// frame and wait: the server reads one of them whole (the frame that may finish) and the
// others up to the device's bound, not 16 frames; another device is answered meanwhile.
// Once they are gone, the device is not left held: its largest frame is served.
TEST_F(DeviceMemoryTest, ADevicesUnfinishedFramesAreBoundedAndItsLargestFrameIsServed)
{
    const int connections = 16;
    const ByteVector frame = client_frames::frameOf(
        Phone::action(kRemoteId, "big", {std::string(static_cast<std::size_t>(kMaxFrameSize) - 4096, 'p'), "big"}),
        "");
    ASSERT_LE(frame.size() - 4, static_cast<std::size_t>(kMaxFrameSize));
    const int head = static_cast<int>(frame.size()) - 1024;

    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < connections; ++i) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.0.2"));
        phones.back()->openRemote(kRemoteId);
    }
    const std::size_t before = statusBytes("VmHWM", server.pid());
    std::vector<std::atomic<bool>> headSent(connections);
    std::vector<std::thread> senders;
    for (int i = 0; i < connections; ++i)
        senders.emplace_back([&, i] {
            try {
                phones[static_cast<std::size_t>(i)]->socket().sendBytes(frame.data(), head);
                headSent[static_cast<std::size_t>(i)] = true;
            } catch (Poco::Exception&) {
                // Shut down below.
            }
        });
    // Settled: each sender has sent its head or the server reads its connection no
    // further (its socket takes nothing), a good while in a row.
    int settled = 0;
    const bool stalled = eventually(
        [&] {
            bool all = true;
            for (int i = 0; i < connections && all; ++i)
                all = headSent[static_cast<std::size_t>(i)].load() || !writable(phones[static_cast<std::size_t>(i)]->socket());
            settled = all ? settled + 1 : 0;
            return settled >= 20;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    const std::size_t held = statusBytes("VmHWM", server.pid());
    int whole = 0;
    for (const std::atomic<bool>& sent : headSent)
        whole += sent.load() ? 1 : 0;
    if (stalled)
        expectAnswered("127.0.0.3", "other");
    for (auto& phone : phones)
        ::shutdown(phone->socket().impl()->sockfd(), SHUT_RDWR);
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(stalled);
    // The device's bound and one frame, each held a few times over while it is read and
    // handled; sixteen heads would be 256 MiB.
    EXPECT_LE(whole, 1);
    if (!kSanitized) {
        EXPECT_LT(held, before + 64u * 1024u * 1024u) << held << " after " << before;
    }

    Phone phone(server.tcpPort(), "127.0.0.2");
    phone.openRemote(kRemoteId);
    phone.socket().sendBytes(frame.data(), static_cast<int>(frame.size()));
    EXPECT_TRUE(eventually([&] { return noted(notes, "big"); }, std::chrono::seconds(60)));
}

// One address may open as many unauthenticated connections as there are places and
// still shake hands on the last; one more closes its oldest, and the newcomer is served.
TEST_F(DeviceMemoryTest, ConnectionsOfOneAddressBeforeAuthenticationAtTheBoundAndOnePast)
{
    raiseDescriptorLimit();  // as the server does: its places follow its limit
    const std::size_t places = UnauthenticatedBounds::placesFor(descriptorLimit());
    std::vector<Poco::Net::StreamSocket> waiting;
    for (std::size_t i = 0; i + 1 < places; ++i)
        waiting.push_back(connectFrom("127.0.0.4", server.tcpPort()));
    Phone last(server.tcpPort(), "127.0.0.4");
    last.handshake();  // the server has taken every connection before it too
    for (Poco::Net::StreamSocket& socket : waiting)
        ASSERT_FALSE(closedByServer(socket));

    Phone past(server.tcpPort(), "127.0.0.4");
    past.handshake();
    EXPECT_TRUE(eventually([&] { return closedByServer(waiting.front()); }, std::chrono::seconds(10)));
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_FALSE(closedByServer(waiting[i])) << i;
    past.send(past.authentication(""));
    past.receiveFrame();
    EXPECT_TRUE(eventually([&] { return readFile(server.logFile()).find("gave way") != std::string::npos; }))
        << readFile(server.logFile());
}

// A hundred addresses, each with one connection that sends most of the largest first
// frame and waits: together they may hold the bound of all addresses, so the holders of
// most give way, and a fresh phone is answered.
TEST_F(DeviceMemoryTest, UnfinishedFirstFramesOfManyAddressesAreBoundedInAll)
{
    const int addresses = 100;
    const std::size_t each = static_cast<std::size_t>(kMaxUnauthenticatedFrameSize) - 500;
    const ByteVector partial = client_frames::frameHead(static_cast<std::uint32_t>(kMaxUnauthenticatedFrameSize), each);
    std::vector<Poco::Net::StreamSocket> sockets;
    for (int i = 0; i < addresses; ++i) {
        sockets.push_back(connectFrom("127.0.1." + std::to_string(i + 1), server.tcpPort()));
        sockets.back().sendBytes(partial.data(), static_cast<int>(partial.size()));
    }
    // At most this many unfinished frames fit in the bound of all addresses.
    const std::size_t fit = UnauthenticatedBounds::kMaxBytes / each;
    auto closed = [&] {
        std::size_t count = 0;
        for (Poco::Net::StreamSocket& socket : sockets)
            count += closedByServer(socket) ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return closed() >= addresses - fit; }, std::chrono::seconds(30))) << closed();
    expectAnswered("127.0.0.9", "fresh");
}

// Sixteen connections of one device, each with 200 small actions in one write (read in
// pieces that end inside frames): all run, each connection's in order.
TEST_F(DeviceMemoryTest, SixteenConnectionsOfOneDeviceRunAllTheirSmallActionsInOrder)
{
    const int connections = 16, each = 200;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int c = 0; c < connections; ++c) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.0.5"));
        phones.back()->openRemote(kRemoteId);
    }
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c)
        senders.emplace_back([&, c] {
            ByteVector bytes;
            for (int i = 0; i < each; ++i) {
                const ByteVector frame = client_frames::frameOf(
                    Phone::action(kRemoteId, "mark", {"c" + std::to_string(c) + ":" + std::to_string(i)}), "");
                bytes.insert(bytes.end(), frame.begin(), frame.end());
            }
            phones[static_cast<std::size_t>(c)]->socket().sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        });
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(eventually([&] { return fileLines(notes).size() == connections * each + 0u; }, std::chrono::seconds(120)))
        << fileLines(notes).size() << " ran";
    const std::vector<std::string> ran = fileLines(notes);
    for (int c = 0; c < connections; ++c) {
        const std::string prefix = "c" + std::to_string(c) + ":";
        std::vector<std::string> mine, expected;
        for (const std::string& tag : ran)
            if (tag.compare(0, prefix.size(), prefix) == 0)
                mine.push_back(tag);
        for (int i = 0; i < each; ++i)
            expected.push_back(prefix + std::to_string(i));
        EXPECT_EQ(expected, mine) << prefix;
    }
}

}  // namespace
