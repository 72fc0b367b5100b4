// What a connection's unfinished frame holds back in the real binary: that connection
// alone. A phone's upload on one connection never holds its small actions on another,
// its UDP datagrams, its next login, nor another phone; a device has one large frame in
// progress at a time and all devices together a bound of them, past which large frames
// wait and nobody is closed; the connections of all devices share the descriptors past
// a reserve. Loopback has all of 127.0.0.0/8: a client bound to 127.0.0.x stands for
// another address.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/HttpCall.h"
#include "Fakes/ResidentMemory.h"
#include "Model/Framing.h"
#include "Model/Records.h"
#include "Phone.h"
#include "Server/ConnectionFlow.h"
#include "Server/FlowRule.h"
#include "NotingServer.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = kNotingRemoteId;

// A frame of `big` whose action notes `tag`, its payload about `size` bytes.
ByteVector bigFrame(std::size_t size, const std::string& tag)
{
    return client_frames::frameOf(Phone::action(kRemoteId, "big", {std::string(size, 'p'), tag}), "");
}

// Sends `bytes` on its own thread (a held connection's write waits), and says when done.
class Upload
{
public:
    Upload(Phone& phone, const ByteVector& bytes, std::size_t from, std::size_t to)
        : _thread([this, &phone, &bytes, from, to] {
              try {
                  phone.socket().sendBytes(bytes.data() + from, static_cast<int>(to - from));
              } catch (Poco::Exception&) {
              }
              _done = true;
          })
    {
    }
    ~Upload() { _thread.join(); }
    bool done() const { return _done.load(); }

private:
    std::atomic<bool> _done{false};
    std::thread _thread;
};

class DeviceFlowTest : public NotingServerTest
{
protected:
    bool ran(const std::string& tag, std::chrono::seconds within = std::chrono::seconds(30))
    {
        return eventually([&] { return noted(notes, tag); }, within);
    }

    // Sends from `udp` a datagram of `phone`'s session whose action notes `tag`.
    void markOverUdp(Poco::Net::DatagramSocket& udp, const Phone& phone, const std::string& tag)
    {
        Packet datagram = Phone::action(kRemoteId, "mark", {tag});
        datagram.setSession(phone.session().toString());
        const ByteVector bytes = client_frames::frameOf(datagram, "");
        udp.sendTo(bytes.data(), static_cast<int>(bytes.size()),
                   Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort())));
    }

};

// A phone uploads the largest frame and stops short of its end, as a slow link does:
// meanwhile its small actions on another connection and over UDP run, a new connection
// of it shakes hands and authenticates, and its second large frame waits for the first
// (not closed, not lost); once the upload ends, both large frames run. Each Phone here is
// a session of its own, so this is also phones behind one address: another phone there
// logs in and acts over TCP and UDP during the upload.
TEST_F(DeviceFlowTest, AnUploadHoldsItsConnectionAloneAndTheNextLargeFrameWaitsForIt)
{
    const ByteVector frame = bigFrame(static_cast<std::size_t>(kMaxFrameSize) - 4096, "upload");
    Phone uploader(server.tcpPort(), "127.0.0.2");
    uploader.openRemote(kRemoteId);
    Phone actions(server.tcpPort(), "127.0.0.2");
    actions.openRemote(kRemoteId);
    Phone second(server.tcpPort(), "127.0.0.2");
    second.openRemote(kRemoteId);

    const std::size_t head = frame.size() - 1024;
    {
        Upload upload(uploader, frame, 0, head);
        ASSERT_TRUE(eventually([&] { return upload.done(); }, std::chrono::seconds(60)));
    }
    actions.send(Phone::action(kRemoteId, "mark", {"tcp"}));
    EXPECT_TRUE(ran("tcp"));
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.2", 0));
    markOverUdp(udp, uploader, "udp");
    EXPECT_TRUE(ran("udp"));
    Phone fresh(server.tcpPort(), "127.0.0.2");
    fresh.openRemote(kRemoteId);
    fresh.send(Phone::action(kRemoteId, "mark", {"fresh"}));
    EXPECT_TRUE(ran("fresh"));
    markOverUdp(udp, fresh, "fresh udp");
    EXPECT_TRUE(ran("fresh udp"));

    const ByteVector next = bigFrame(3u * 1024u * 1024u, "next");
    Upload waiting(second, next, 0, next.size());
    actions.send(Phone::action(kRemoteId, "mark", {"still"}));
    EXPECT_TRUE(ran("still"));
    EXPECT_FALSE(noted(notes, "next"));
    Upload rest(uploader, frame, head, frame.size());
    EXPECT_TRUE(ran("upload", std::chrono::seconds(60)));
    EXPECT_TRUE(ran("next", std::chrono::seconds(60)));
    EXPECT_FALSE(closedByServer(second.socket()));
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("datagram dropped"));
}

// A phone whose connection dropped silently in the middle of an upload reconnects: the
// new connection authenticates at once, and its upload takes the lane from the silent one
// once that one has been silent for a while (seen at the next tick of the Manager's
// timer), without waiting for the two minutes of the silence rule.
TEST_F(DeviceFlowTest, APhoneThatReconnectsMidUploadIsServed)
{
    const ByteVector frame = bigFrame(4u * 1024u * 1024u, "again");
    Phone lost(server.tcpPort(), "127.0.0.3");
    lost.openRemote(kRemoteId);
    {
        Upload upload(lost, frame, 0, frame.size() / 2);
        ASSERT_TRUE(eventually([&] { return upload.done(); }, std::chrono::seconds(60)));
    }
    Phone back(server.tcpPort(), "127.0.0.3");
    back.openRemote(kRemoteId);
    back.send(Phone::action(kRemoteId, "mark", {"login"}));
    EXPECT_TRUE(ran("login"));
    Upload upload(back, frame, 0, frame.size());
    EXPECT_TRUE(ran("again", std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return closedByServer(lost.socket()); }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually(
        [&] { return readFile(server.logFile()).find("silent in the middle of a large frame") != std::string::npos; }));
}

// Sends `bytes` from `from` to `to` at `perSecond`, a piece every 40 ms, on its own
// thread; says how much it has sent and when done (or its connection failed).
class PacedUpload
{
public:
    PacedUpload(Phone& phone, const ByteVector& bytes, std::size_t from, std::size_t to, std::size_t perSecond)
        : _thread([this, &phone, &bytes, from, to, perSecond] {
              const std::size_t piece = perSecond / 25;
              auto next = std::chrono::steady_clock::now();
              try {
                  for (std::size_t at = from; at < to; at += piece) {
                      std::this_thread::sleep_until(next);
                      next += std::chrono::milliseconds(40);
                      const std::size_t size = std::min(piece, to - at);
                      phone.socket().sendBytes(bytes.data() + at, static_cast<int>(size));
                      _sent += size;
                  }
              } catch (Poco::Exception&) {
              }
              _done = true;
          })
    {
    }
    ~PacedUpload() { _thread.join(); }
    bool done() const { return _done.load(); }
    std::size_t sent() const { return _sent.load(); }

private:
    std::atomic<bool> _done{false};
    std::atomic<std::size_t> _sent{0};
    std::thread _thread;
};

// A steady upload of the largest frame, beside another phone of its address whose large
// frame waits for the lane, is never taken for a silent one: past its first 4 MiB, at
// 256 KiB/s and at 100 KiB/s for 20 s (its buffer, and so its charge, stays as it is all
// that while), then the rest at once. Both phones' frames run in turn, nobody is closed,
// and the uploader's UDP actions after its upload run.
TEST_F(DeviceFlowTest, ASteadyUploadBesideAWaitingPhoneIsNotSilent)
{
    struct Address
    {
        std::string from;
        std::size_t perSecond;
    };
    const std::vector<Address> addresses = {{"127.0.0.4", 256 * 1024}, {"127.0.0.5", 100 * 1024}};
    const std::size_t head = 4u * 1024u * 1024u + 64u * 1024u;
    std::vector<std::unique_ptr<Phone>> uploaders, waiters;
    std::vector<ByteVector> frames, waiting;
    for (const Address& address : addresses) {
        uploaders.push_back(std::make_unique<Phone>(server.tcpPort(), address.from));
        uploaders.back()->openRemote(kRemoteId);
        waiters.push_back(std::make_unique<Phone>(server.tcpPort(), address.from));
        waiters.back()->openRemote(kRemoteId);
        frames.push_back(bigFrame(static_cast<std::size_t>(kMaxFrameSize) - 4096, "steady " + address.from));
        waiting.push_back(bigFrame(2u * 1024u * 1024u, "waited " + address.from));
    }
    {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            Upload upload(*uploaders[i], frames[i], 0, head);
            ASSERT_TRUE(eventually([&] { return upload.done(); }, std::chrono::seconds(30)));
        }
        std::vector<std::unique_ptr<Upload>> waits;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            waits.push_back(std::make_unique<Upload>(*waiters[i], waiting[i], 0, waiting[i].size()));
        std::vector<std::unique_ptr<PacedUpload>> paced;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            paced.push_back(std::make_unique<PacedUpload>(*uploaders[i], frames[i], head,
                                                          head + 20 * addresses[i].perSecond, addresses[i].perSecond));
        EXPECT_TRUE(eventually([&] { return paced[0]->done() && paced[1]->done(); }, std::chrono::seconds(40)));
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            EXPECT_FALSE(closedByServer(uploaders[i]->socket())) << addresses[i].from;
            Upload rest(*uploaders[i], frames[i], head + 20 * addresses[i].perSecond, frames[i].size());
            EXPECT_TRUE(ran("steady " + addresses[i].from, std::chrono::seconds(60)));
        }
        for (std::size_t i = 0; i < addresses.size(); ++i)
            EXPECT_TRUE(ran("waited " + addresses[i].from, std::chrono::seconds(60)));
    }
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.4", 0));
    markOverUdp(udp, *uploaders[0], "udp after");
    EXPECT_TRUE(ran("udp after"));
    for (auto& phone : waiters)
        EXPECT_FALSE(closedByServer(phone->socket()));
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("silent in the middle"));
}

// The largest frame sent steadily at 256 KiB/s from its first byte to its last (about a
// minute), while another phone of its address has a large frame waiting for the lane:
// the uploader's receive buffer grows in steps ever further apart, and every piece
// arriving between them is still heard. It is never closed, its action runs, then the
// waiting one's.
TEST_F(DeviceFlowTest, TheLargestFrameSentSteadilyFromItsFirstByteIsNeverClosed)
{
    const ByteVector frame = bigFrame(static_cast<std::size_t>(kMaxFrameSize) - 4096, "steady");
    const ByteVector other = bigFrame(2u * 1024u * 1024u, "waited");
    Phone uploader(server.tcpPort(), "127.0.0.8");
    uploader.openRemote(kRemoteId);
    Phone waiter(server.tcpPort(), "127.0.0.8");
    waiter.openRemote(kRemoteId);

    const auto start = std::chrono::steady_clock::now();
    PacedUpload paced(uploader, frame, 0, frame.size(), 256 * 1024);
    // The upload is large, and so has the lane, before the other frame comes.
    ASSERT_TRUE(eventually([&] { return paced.sent() > 2 * FlowRule::kSmallFrameBytes; }));
    Upload waiting(waiter, other, 0, other.size());
    // Until the upload ends, or as soon as the server closes it.
    eventually([&] { return paced.done() || closedByServer(uploader.socket()); }, std::chrono::seconds(120),
               std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(closedByServer(uploader.socket()))
        << "closed at " << seconds << " s, " << paced.sent() << " of " << frame.size() << " bytes sent";
    ASSERT_TRUE(paced.done());
    EXPECT_TRUE(ran("steady"));
    EXPECT_TRUE(ran("waited"));
    const std::vector<std::string> lines = fileLines(notes);
    EXPECT_LT(std::find(lines.begin(), lines.end(), "steady"), std::find(lines.begin(), lines.end(), "waited"));
    EXPECT_FALSE(closedByServer(waiter.socket()));
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("silent in the middle"));
}

// Ten addresses each leave most of the largest frame unfinished: together they hold
// about the bound of all devices (ten would be 160 MiB), none is closed, another phone
// is answered, and once the first ones finish the others' frames run.
TEST_F(DeviceFlowTest, LargeFramesOfManyDevicesAreBoundedInAllAndNoneIsClosed)
{
    const int devices = 10;
    const ByteVector frame = bigFrame(static_cast<std::size_t>(kMaxFrameSize) - 4096, "big");
    const std::size_t head = frame.size() - 1024 * 1024;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < devices; ++i) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.2." + std::to_string(i + 1)));
        phones.back()->openRemote(kRemoteId);
    }
    const std::size_t before = statusBytes("VmHWM", server.pid());
    {
        std::vector<std::unique_ptr<Upload>> uploads;
        for (auto& phone : phones)
            uploads.push_back(std::make_unique<Upload>(*phone, frame, 0, head));
        // A sanitized build's own allocations may keep its peak moving: it is not judged.
        const bool still = peakSettles(server.pid(), std::chrono::seconds(60));
        if (!kSanitized) {
            EXPECT_TRUE(still);
        }
        const std::size_t held = statusBytes("VmHWM", server.pid());
        if (!kSanitized) {
            EXPECT_LT(held, before + FlowRule::kMaxLargeFrameBytes + 48u * 1024u * 1024u) << held << " after " << before;
        }
        Phone other(server.tcpPort(), "127.0.0.9");
        other.openRemote(kRemoteId);
        other.send(Phone::action(kRemoteId, "mark", {"other"}));
        EXPECT_TRUE(ran("other"));
        // Each sends its rest; every frame runs in turn.
        std::vector<std::unique_ptr<Upload>> rests;
        for (auto& phone : phones)
            rests.push_back(std::make_unique<Upload>(*phone, frame, head, frame.size()));
        EXPECT_TRUE(allNoted(notes, "big", devices)) << notedCount(notes, "big");
    }
    for (auto& phone : phones)
        EXPECT_FALSE(closedByServer(phone->socket()));
}

// The device's actions wait behind a slow one while each of its connections sends 1 000
// bytes of the largest action, then one after another the rest: the device holds one
// large frame until its action has run, whatever its connections (each of the others
// holds what it read before waiting), and once the slow action ends every frame runs.
TEST(DeviceFlow, ALargeFrameWaitingToRunIsItsDevicesOneWhateverItsConnections)
{
    const ByteVector frame = bigFrame(static_cast<std::size_t>(kMaxFrameSize) - 4096, "big");
    for (const std::size_t connections : {12u, 30u, 40u}) {
        SCOPED_TRACE(connections);
        ServerProcess server;
        const std::string notes = server.home() + "/notes.txt", flag = server.home() + "/go";
        ASSERT_TRUE(server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)}))
            << server.output() << server.error();
        Phone slow(server.tcpPort(), "127.0.3.1");
        slow.openRemote(kRemoteId);
        slow.send(Phone::action(kRemoteId, "slow", {flag, "slow"}));
        std::vector<std::unique_ptr<Phone>> phones;
        for (std::size_t i = 0; i < connections; ++i) {
            phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.3.1"));
            phones.back()->openRemote(kRemoteId);
        }
        const std::size_t before = statusBytes("VmHWM", server.pid());
        for (auto& phone : phones)
            phone->socket().sendBytes(frame.data(), 1000);
        {
            std::vector<std::unique_ptr<Upload>> rests;
            for (auto& phone : phones) {
                rests.push_back(std::make_unique<Upload>(*phone, frame, 1000, frame.size()));
                // The next starts once this one is through, or held.
                eventually([&] { return rests.back()->done(); }, std::chrono::milliseconds(300));
            }
            peakSettles(server.pid(), std::chrono::seconds(30));
            const std::size_t held = statusBytes("VmHWM", server.pid());
            if (!kSanitized) {
                EXPECT_LT(held, before + 96u * 1024u * 1024u + connections * 256u * 1024u)
                    << held << " after " << before;
            }
            writeFile(flag, "");
            // They run one at a time, each as long as the machine takes: the count moves.
            EXPECT_TRUE(allNoted(notes, "big", connections)) << notedCount(notes, "big");
        }
        EXPECT_TRUE(noted(notes, "slow"));
        ASSERT_TRUE(server.signal(SIGTERM));
        EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
    }
}

// One address opens more authenticated connections than the descriptors leave room for:
// its oldest give way (logged at most once a second), and a fresh phone of another
// address still shakes hands and authenticates.
TEST(DeviceFlow, ConnectionsOfOneAddressPastTheirShareOfDescriptorsGiveWay)
{
    // The server raises its limit to the hard one: a low hard limit stands for a small
    // machine (this process is the test's own).
    const rlim_t descriptors = 1200;
    rlimit limit{descriptors, descriptors};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    ServerProcess server;
    const std::string notes = server.home() + "/notes.txt";
    ASSERT_TRUE(server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)}))
        << server.output() << server.error();
    const std::size_t cap = ConnectionFlow::connectionCapFor(descriptors);
    std::vector<std::unique_ptr<Phone>> phones;
    for (std::size_t i = 0; i < cap + 20; ++i) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.0.6"));
        phones.back()->handshake();
        phones.back()->send(phones.back()->authentication(""));
        phones.back()->receiveFrame();
    }
    EXPECT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < 20; ++i)
            if (!closedByServer(phones[i]->socket()))
                return false;
        return true;
    }));
    EXPECT_FALSE(closedByServer(phones.back()->socket()));
    Phone fresh(server.tcpPort(), "127.0.0.7");
    fresh.openRemote(kRemoteId);
    fresh.send(Phone::action(kRemoteId, "mark", {"fresh"}));
    EXPECT_TRUE(eventually([&] { return noted(notes, "fresh"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return readFile(server.logFile()).find("gave way to one from 127.0.0.6") != std::string::npos; }))
        << readFile(server.logFile());
    const std::string log = readFile(server.logFile());
    std::size_t lines = 0;
    for (std::size_t at = log.find("connections of all devices taken"); at != std::string::npos;
         at = log.find("connections of all devices taken", at + 1))
        ++lines;
    EXPECT_LT(lines, 20u);
    phones.clear();
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
}

// With a descriptor limit of 1 024, connections from 600 addresses that send nothing
// give way among themselves: the authenticated phone keeps its connection and two phones
// of one address at the password prompt keep their places; all three are served.
TEST(DeviceFlow, ConnectionsThatSentNothingGiveWayBeforePhones)
{
    rlimit limit{1024, 1024};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    ServerProcess server;
    const std::string notes = server.home() + "/notes.txt";
    ASSERT_TRUE(server.startReady({"--remotes=" + writeNotingRemote(server.home() + "/fixture", notes)}))
        << server.output() << server.error();
    Phone phone(server.tcpPort(), "127.0.0.2");
    phone.openRemote(kRemoteId);
    std::vector<std::unique_ptr<Phone>> prompted;
    for (int i = 0; i < 2; ++i) {
        prompted.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.0.3"));
        prompted.back()->handshake();
    }
    std::vector<Poco::Net::StreamSocket> silent;
    for (int i = 0; i < 600; ++i)
        silent.push_back(connectFrom("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                     server.tcpPort()));
    // The server has taken them all: those past the places gave way.
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t closed = 0;
            for (Poco::Net::StreamSocket& socket : silent)
                closed += closedByServer(socket) ? 1 : 0;
            return closed >= 600 - 256;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(closedByServer(phone.socket()));
    phone.send(Phone::action(kRemoteId, "mark", {"phone"}));
    EXPECT_TRUE(eventually([&] { return noted(notes, "phone"); }, std::chrono::seconds(30)));
    for (std::size_t i = 0; i < prompted.size(); ++i) {
        EXPECT_FALSE(closedByServer(prompted[i]->socket())) << i;
        prompted[i]->send(prompted[i]->authentication(""));
        prompted[i]->receiveFrame();
        prompted[i]->send(Packet().setAction(3).setID(kRemoteId).setSource("phone"));
        prompted[i]->receiveFrame();
        prompted[i]->send(Phone::action(kRemoteId, "mark", {"prompt " + std::to_string(i)}));
        EXPECT_TRUE(eventually([&] { return noted(notes, "prompt " + std::to_string(i)); }, std::chrono::seconds(30)));
    }
    silent.clear();
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
}

}  // namespace
