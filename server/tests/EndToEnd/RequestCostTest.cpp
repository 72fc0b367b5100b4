// What a request costs in the real binary, and the bounds that read it: a request is
// small or large by the frame (or datagram) it came in, and the memory its action takes
// counts towards its device's bound whatever its form, so a request of many empty
// arguments is held (TCP) or dropped (UDP) at the bound like one value of its size; the
// large requests of all devices waiting to run stay within the bound of all large
// frames. Loopback has all of 127.0.0.0/8: a client bound to 127.0.0.x stands for
// another address.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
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
#include "NotingServer.h"
#include "Phone.h"
#include "Server/FlowRule.h"
#include "ServerProcess.h"

namespace {

const char* const kRemoteId = kNotingRemoteId;

// A "bulk" action of `count` empty arguments.
Packet emptyExtras(std::size_t count)
{
    Action action;
    action.setName("bulk");
    action.setExtras(Extras().setValues(std::vector<Extra>(count)));
    return Packet().setAction(7).setID(kRemoteId).setSource("phone").setRun(action);
}

// A "bulk" action of one value whose frame is `frameBytes` long, as near as it comes.
Packet oneValueOf(std::size_t frameBytes)
{
    const std::size_t around = client_frames::frameOf(Phone::action(kRemoteId, "bulk", {""}), "").size();
    return Phone::action(kRemoteId, "bulk", {std::string(frameBytes - around, 'v')});
}

using RequestCostTest = NotingServerTest;

struct CostCase
{
    const char* name;
    bool udp;
    bool empty;  // many empty arguments, else one value of the same wire size
};

// Names the row in ctest's list, rather than a dump of its bytes.
void PrintTo(const CostCase& row, std::ostream* out)
{
    *out << row.name;
}

class RequestCostRows : public RequestCostTest, public ::testing::WithParamInterface<CostCase>
{
};

// Behind a busy action of the phone's own, its requests wait: over TCP one connection
// sends 126 KB frames (42 000 empty arguments each, or one value) behind eight 3 s
// actions, over UDP 300 datagrams (21 000 empty arguments each, or one value) behind a
// 12 s action. Either way the device's requests stop at its bound: the connection is held
// (the server's memory grows by some megabytes, not by the decoded flood) or the
// datagrams past it are dropped.
TEST_P(RequestCostRows, ManyEmptyArgumentsWeighAsTheirMemoryBehindABusyAction)
{
    const CostCase row = GetParam();
    Phone phone(server.tcpPort(), "127.0.0.2");
    phone.openRemote(kRemoteId);
    const std::size_t extras = row.udp ? 21000 : 42000;
    const Packet empty = emptyExtras(extras);
    const std::size_t wire = client_frames::frameOf(empty, "").size();
    ASSERT_LT(wire, static_cast<std::size_t>(kMaxUnauthenticatedFrameSize) * (row.udp ? 1 : 2));
    Packet packet = row.empty ? empty : oneValueOf(wire);

    if (row.udp) {
        phone.send(Phone::action(kRemoteId, "nap", {"12000", "busy"}));
    } else {
        for (int i = 0; i < 8; ++i)
            phone.send(Phone::action(kRemoteId, "nap", {"3000", "busy"}));
    }
    ASSERT_TRUE(eventually([&] { return noted(notes, "busy"); }, std::chrono::seconds(30)));
    const std::size_t before = statusBytes("VmHWM", server.pid());
    std::atomic<int> sent{0};
    if (row.udp) {
        packet.setSession(phone.session().toString());
        const ByteVector datagram = client_frames::frameOf(packet, "");
        Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress("127.0.0.2", 0));
        const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(server.udpPort()));
        for (int i = 0; i < 300; ++i, ++sent) {
            udp.sendTo(datagram.data(), static_cast<int>(datagram.size()), target);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A sanitized build's own allocations may keep its peak moving: it is not judged.
        const bool settled = peakSettles(server.pid(), std::chrono::seconds(8));
        EXPECT_TRUE(settled || kSanitized);
    } else {
        const ByteVector frame = client_frames::frameOf(packet, "");
        std::thread sender([&] {
            try {
                for (int i = 0; i < 200; ++i, ++sent)
                    phone.socket().sendBytes(frame.data(), static_cast<int>(frame.size()));
            } catch (Poco::Exception&) {
            }
        });
        // Within the eight actions' 24 s: the server takes in no more of what it was sent.
        const bool settled = peakSettles(server.pid(), std::chrono::seconds(15));
        ::shutdown(phone.socket().impl()->sockfd(), SHUT_RDWR);
        sender.join();
        EXPECT_TRUE(settled || kSanitized);
    }
    const std::size_t held = statusBytes("VmHWM", server.pid());
    // The device's bound of 4 MiB, each request held a few times over while it is decoded
    // and handed on.
    if (!kSanitized) {
        EXPECT_LT(held, before + 48u * 1024u * 1024u)
            << row.name << ": " << (held - before) / 1024 << " KiB more after " << sent.load() << " sent";
    }
    std::cout << row.name << ": +" << (held - before) / 1024 << " KiB, " << sent.load() << " sent" << std::endl;
    if (row.udp) {
        EXPECT_TRUE(eventually([&] { return readFile(server.logFile()).find("queue of its device is full") != std::string::npos; }))
            << row.name;
    }
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, RequestCostRows,
                         ::testing::Values(CostCase{"tcp empty", false, true}, CostCase{"tcp value", false, false},
                                           CostCase{"udp empty", true, true}, CostCase{"udp value", true, false}),
                         [](const ::testing::TestParamInfo<CostCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

// While one phone's slow action holds the event loop, phones of eight other addresses
// each send a whole action of the largest frame: the large requests waiting to run and
// the frames taken in stay within the bound of all devices besides the first (eight
// would be 128 MiB), none is closed, and once the slow action ends all of them run.
TEST_F(RequestCostTest, LargeRequestsWaitingToRunStayWithinTheBoundOfAllDevices)
{
    const std::string flag = server.home() + "/go";
    Phone slow(server.tcpPort(), "127.0.4.1");
    slow.openRemote(kRemoteId);
    slow.send(Phone::action(kRemoteId, "slow", {flag, "slow"}));
    const int devices = 8;
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < devices; ++i) {
        phones.push_back(std::make_unique<Phone>(server.tcpPort(), "127.0.4." + std::to_string(i + 2)));
        phones.back()->openRemote(kRemoteId);
    }
    const ByteVector frame = client_frames::frameOf(
        Phone::action(kRemoteId, "big", {std::string(static_cast<std::size_t>(kMaxFrameSize) - 4096, 'p'), "big"}), "");
    const std::size_t before = statusBytes("VmHWM", server.pid());
    std::vector<std::thread> senders;
    for (auto& phone : phones)
        senders.emplace_back([&frame, &phone] { phone->sendWhole(frame); });
    const bool settled = peakSettles(server.pid(), std::chrono::seconds(60));
    const std::size_t held = statusBytes("VmHWM", server.pid());
    std::cout << "+" << (held - before) / 1024 << " KiB" << std::endl;
    if (!kSanitized) {
        EXPECT_TRUE(settled);
        // 64 MiB of large frames and requests besides the first (16 MiB), and a request
        // held up to three times over while it is decoded and handed on; eight would be
        // 128 MiB and their copies.
        EXPECT_LT(held, before + FlowRule::kMaxLargeFrameBytes + 64u * 1024u * 1024u)
            << (held - before) / 1024 << " KiB more";
    }
    writeFile(flag, "");
    // Every large action runs, one at a time.
    EXPECT_TRUE(allNoted(notes, "big", devices)) << notedCount(notes, "big");
    for (std::thread& sender : senders)
        sender.join();
    for (auto& phone : phones)
        EXPECT_FALSE(closedByServer(phone->socket()));
}

}  // namespace
