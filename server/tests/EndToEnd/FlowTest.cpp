// Devices sharing the real binary's event loop: each device (a peer address; 127.0.0.1
// and 127.0.0.2 stand for two phones) gets its turn, so another device's action runs
// after about one of a busy device's however many connections and requests it has;
// each connection's actions all run, in order; a device's requests waiting are bounded
// in bytes, never in a count a phone's stream can reach.
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/DatagramSocket.h>

#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/ResidentMemory.h"
#include "Model/Records.h"
#include "Phone.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = "e2e.flow";
const int kBurst = 2000;
// Where another device's action may land among a busy device's, counted from what had
// run when the test sent it: with lanes about one of its handlers runs first, plus those
// that run while the action travels to the loop (tens of 1 ms handlers on a loaded
// machine); without them, all it has queued (some 2 000 in each test).
const std::size_t kLatestPlace = 200;
const char* const kOtherDevice = "127.0.0.2";

// "tick" notes its value in a file after a 5 ms nap, so the burst takes some 10 s;
// "mark" notes its tag after `ms` ms (its padding only weighs); "slow" notes its tag,
// then naps `ms` ms.
std::string writeFlowRemote(const std::string& root, const std::string& notes)
{
    writeFile(root + "/flow/meta.prop", std::string("meta.id=") + kRemoteId + "\nmeta.name=Flow\nmeta.author=Tests\n");
    writeFile(root + "/flow/remote.lua",
              "local function note(text) local f = io.open('" + notes + "', 'a') f:write(text, '\\n') f:close() end\n"
              "actions.tick = function(n) os.sleep(5) note(n) end\n"
              "actions.mark = function(tag, ms, pad) if tonumber(ms) > 0 then os.sleep(tonumber(ms)) end note(tag) end\n"
              "actions.slow = function(ms, tag) note(tag) os.sleep(tonumber(ms)) end\n");
    return root;
}

std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> result;
    std::string text = readFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

TEST(Flow, OnePhonesBurstWaitsForItsTurnAndRunsWholeInOrder)
{
    ServerProcess server;
    const std::string notes = server.home() + "/notes.txt";
    ASSERT_TRUE(server.startReady({"--remotes=" + writeFlowRemote(server.home() + "/fixture", notes)}))
        << server.output() << server.error();
    Phone burster(server.tcpPort());
    Phone other(server.tcpPort(), kOtherDevice);
    burster.openRemote(kRemoteId);
    other.openRemote(kRemoteId);

    ByteVector burst;
    for (int i = 0; i < kBurst; ++i) {
        const ByteVector frame = client_frames::frameOf(Phone::action(kRemoteId, "tick", {std::to_string(i)}), "");
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // One write; it blocks once the server stops reading, so it has a thread of its own.
    std::thread sender([&] { burster.socket().sendBytes(burst.data(), static_cast<int>(burst.size())); });
    const bool started = eventually([&] { return !lines(notes).empty(); }, std::chrono::seconds(30));
    const std::size_t seen = lines(notes).size();
    if (started)
        other.send(Phone::action(kRemoteId, "tick", {"other"}));
    sender.join();
    ASSERT_TRUE(started) << readFile(server.logFile());

    ASSERT_TRUE(eventually([&] { return lines(notes).size() == kBurst + 1u; }, std::chrono::seconds(120)))
        << lines(notes).size() << " of " << kBurst + 1 << " actions ran";
    std::vector<std::string> ran = lines(notes);
    std::vector<std::string> burstRan;
    std::size_t place = ran.size();
    for (std::size_t i = 0; i < ran.size(); ++i) {
        if (ran[i] == "other")
            place = i;
        else
            burstRan.push_back(ran[i]);
    }
    EXPECT_LT(place, seen + kLatestPlace);
    std::vector<std::string> expected;
    for (int i = 0; i < kBurst; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(expected, burstRan);
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(30000)));
}

// The frames of "mark" actions, one per tag, each padded to about `pad` bytes.
ByteVector marks(const std::vector<std::string>& tags, int ms, std::size_t pad)
{
    ByteVector bytes;
    for (const std::string& tag : tags) {
        const ByteVector frame = client_frames::frameOf(
            Phone::action(kRemoteId, "mark", {tag, std::to_string(ms), std::string(pad, 'p')}), "");
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

std::size_t placeOf(const std::vector<std::string>& ran, const std::string& tag)
{
    for (std::size_t i = 0; i < ran.size(); ++i)
        if (ran[i] == tag)
            return i;
    return ran.size();
}

// The tags of `ran` that begin with `prefix`, in the order they ran.
std::vector<std::string> ranOf(const std::vector<std::string>& ran, const std::string& prefix)
{
    std::vector<std::string> result;
    for (const std::string& tag : ran)
        if (tag.compare(0, prefix.size(), prefix) == 0)
            result.push_back(tag);
    return result;
}

std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> tags;
    for (int i = 0; i < count; ++i)
        tags.push_back(prefix + std::to_string(i));
    return tags;
}

class FlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        notes = server.home() + "/notes.txt";
        ASSERT_TRUE(server.startReady({"--remotes=" + writeFlowRemote(server.home() + "/fixture", notes)}))
            << server.output() << server.error();
    }

    void TearDown() override
    {
        ASSERT_TRUE(server.signal(SIGTERM));
        EXPECT_EQ(0, server.waitForExit(std::chrono::milliseconds(60000)));
    }

    bool ran(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(180))
    {
        return eventually([&] { return lines(notes).size() >= count; }, limit, std::chrono::milliseconds(20));
    }

    // Sends each phone's bytes in one write, on a thread per phone (a write blocks while
    // the server holds its device back).
    void sendAll(std::vector<std::unique_ptr<Phone>>& phones, const std::vector<ByteVector>& bytes)
    {
        for (std::size_t i = 0; i < phones.size(); ++i)
            senders.emplace_back([&phones, &bytes, i] {
                phones[i]->socket().sendBytes(bytes[i].data(), static_cast<int>(bytes[i].size()));
            });
    }

    void joinSenders()
    {
        for (std::thread& sender : senders)
            sender.join();
        senders.clear();
    }

    ServerProcess server;
    std::string notes;
    std::vector<std::thread> senders;
};

// Forty connections of one device, each bursting with a few megabytes of actions in one
// write (past the device's bound, so it is held back): another device's action runs
// after about one of theirs, and all theirs run, each connection's in order.
TEST_F(FlowTest, ADeviceWithFortyConnectionsHoldsAnotherDeviceForAboutOneHandler)
{
    const int connections = 40, each = 100;
    std::vector<std::unique_ptr<Phone>> phones;
    std::vector<ByteVector> bursts;
    for (int c = 0; c < connections; ++c) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort()));
        phones.back()->openRemote(kRemoteId);
        bursts.push_back(marks(numbered("c" + std::to_string(c) + ":", each), 1, 2048));
    }
    Phone other(server.tcpPort(), kOtherDevice);
    other.openRemote(kRemoteId);

    sendAll(phones, bursts);
    const bool started = ran(connections);
    const std::size_t seen = lines(notes).size();
    if (started)
        other.send(Phone::action(kRemoteId, "mark", {"other", "0", ""}));
    ASSERT_TRUE(started) << readFile(server.logFile());
    ASSERT_TRUE(ran(connections * each + 1u)) << lines(notes).size() << " ran";
    joinSenders();

    const std::vector<std::string> done = lines(notes);
    ASSERT_EQ(connections * each + 1u, done.size());
    EXPECT_LT(placeOf(done, "other"), seen + kLatestPlace);
    for (int c = 0; c < connections; ++c) {
        const std::string prefix = "c" + std::to_string(c) + ":";
        EXPECT_EQ(numbered(prefix, each), ranOf(done, prefix)) << prefix;
    }
}

// Mouse-like streams over UDP behind a second of work, the phone's own and another
// device's: nothing is dropped (a count of requests in progress dropped most of them)
// and each runs in order.
TEST_F(FlowTest, UdpStreamsBehindASecondOfWorkAllRunInOrder)
{
    Phone phone(server.tcpPort());
    phone.openRemote(kRemoteId);
    Phone other(server.tcpPort(), kOtherDevice);
    other.openRemote(kRemoteId);
    Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.1", 0));
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
    auto stream = [&](const std::string& prefix, int count, int hertz) {
        const auto period = std::chrono::microseconds(1000000 / hertz);
        auto next = std::chrono::steady_clock::now();
        for (const std::string& tag : numbered(prefix, count)) {
            Packet packet = Phone::action(kRemoteId, "mark", {tag, "0", ""});
            packet.setSession(phone.session().toString());
            const ByteVector frame = client_frames::frameOf(packet, "");
            udp.sendTo(frame.data(), static_cast<int>(frame.size()), target);
            next += period;
            std::this_thread::sleep_until(next);
        }
    };

    // A datagram may overtake the stream's packet: each stream starts once the second
    // of work has begun.
    phone.send(Phone::action(kRemoteId, "slow", {"1000", "work of its own"}));
    ASSERT_TRUE(ran(1));
    stream("own", 300, 120);
    ASSERT_TRUE(ran(301)) << lines(notes).size() << " ran";
    other.send(Phone::action(kRemoteId, "slow", {"1000", "work of another"}));
    ASSERT_TRUE(ran(302));
    stream("behind", 120, 60);
    ASSERT_TRUE(ran(302 + 120)) << lines(notes).size() << " ran";

    const std::vector<std::string> done = lines(notes);
    EXPECT_EQ(numbered("own", 300), ranOf(done, "own"));
    EXPECT_EQ(numbered("behind", 120), ranOf(done, "behind"));
    EXPECT_EQ(301u, placeOf(done, "work of another"));
    EXPECT_EQ(std::string::npos, readFile(server.logFile()).find("datagram dropped"));
}

// A flood of large actions from one device, sixteen times its bound: the server reads
// it at the pace it runs it, so its memory grows by about the bound, not by the flood,
// and another device still waits for about one of the flood's handlers.
TEST_F(FlowTest, AFloodIsBoundedInMemoryAndInAnotherDevicesWait)
{
    const int connections = 8, each = 400;
    std::vector<std::unique_ptr<Phone>> phones;
    std::vector<ByteVector> floods;
    for (int c = 0; c < connections; ++c) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort()));
        phones.back()->openRemote(kRemoteId);
        floods.push_back(marks(numbered("f" + std::to_string(c) + ":", each), 1, 20 * 1024));
    }
    Phone other(server.tcpPort(), kOtherDevice);
    other.openRemote(kRemoteId);
    const std::size_t before = statusBytes("VmHWM", server.pid());

    sendAll(phones, floods);
    const bool started = ran(1);
    const std::size_t seen = lines(notes).size();
    if (started)
        other.send(Phone::action(kRemoteId, "mark", {"other", "0", ""}));
    ASSERT_TRUE(started) << readFile(server.logFile());
    ASSERT_TRUE(ran(connections * each + 1u)) << lines(notes).size() << " ran";
    joinSenders();

    const std::vector<std::string> done = lines(notes);
    EXPECT_LT(placeOf(done, "other"), seen + kLatestPlace);
    for (int c = 0; c < connections; ++c) {
        const std::string prefix = "f" + std::to_string(c) + ":";
        EXPECT_EQ(numbered(prefix, each), ranOf(done, prefix)) << prefix;
    }
    // Some 64 MiB were sent; the bound is 4 MiB of requests, each held a few times over.
    if (!kSanitized) {
        EXPECT_LT(statusBytes("VmHWM", server.pid()), before + 40u * 1024u * 1024u);
    }
}

}  // namespace
