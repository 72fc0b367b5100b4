#include "Server/ConnectionFlow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/ClockStep.h"
#include "Fakes/FlowRequests.h"
#include "Interface/PeerLog.h"
#include "Model/Framing.h"
#include "Model/Records.h"

namespace {

Poco::UUID newId()
{
    return Poco::UUIDGenerator::defaultGenerator().create();
}

constexpr std::size_t kMax = ConnectionFlow::kMaxDeviceBytes;
constexpr std::size_t kResume = ConnectionFlow::kResumeBytes;

// The connections of one device share its bytes, whatever their number: the device is
// full at the bound and not a byte before it; another device, the server's own requests
// and unknown connections are not charged by it. Each held connection is told to read
// on once, when the device is down to the resume mark, and not before.
TEST(ConnectionFlowTest, HoldsADevicesConnectionsAtItsBytesUntilTheResumeMark)
{
    ConnectionFlow flow;
    std::vector<Poco::UUID> resumed;
    flow.setResumeListener([&](const Poco::UUID& id) { resumed.push_back(id); });
    const Poco::UUID first = newId(), second = newId(), other = newId();
    flow.addConnection(first, "10.0.0.5");
    flow.addConnection(second, "10.0.0.5");
    flow.addConnection(other, "10.0.0.6");

    FlowRequests a(flow, first, kMax / 2);
    FlowRequests b(flow, second, kMax / 2 - 1);
    EXPECT_EQ(kMax - 1, flow.waiting(second));
    EXPECT_FALSE(flow.isFull(first));
    EXPECT_FALSE(flow.isFull(second));
    FlowTicket last = flow.ticket(first, RequestCost{1, false});
    EXPECT_TRUE(flow.isFull(first));
    EXPECT_TRUE(flow.isFull(second));
    EXPECT_TRUE(flow.isHeld(second));
    EXPECT_FALSE(flow.isFull(other));
    EXPECT_EQ(0u, flow.waiting(other));
    EXPECT_TRUE(flow.ticket(Poco::UUID::null(), RequestCost{100, false}).isNull());
    EXPECT_TRUE(flow.ticket(newId(), RequestCost{100, false}).isNull());
    EXPECT_FALSE(flow.isFull(newId()));
    EXPECT_EQ(a.device(), b.device());

    last.release();
    b.release();  // down to kMax / 2: the resume mark
    std::set<Poco::UUID> told(resumed.begin(), resumed.end());
    EXPECT_EQ((std::set<Poco::UUID>{first, second}), told);
    EXPECT_EQ(2u, resumed.size());
    EXPECT_FALSE(flow.isHeld(first));
    a.release();
    a.release();
    EXPECT_EQ(2u, resumed.size());
    EXPECT_EQ(0u, flow.waiting(first));
}

// A device that is no longer full while a carrier asks is not held; held once, it stays
// held until the mark, even between the bound and the mark.
TEST(ConnectionFlowTest, AHoldLastsFromTheBoundDownToTheMark)
{
    ConnectionFlow flow;
    int resumes = 0;
    flow.setResumeListener([&](const Poco::UUID&) { ++resumes; });
    const Poco::UUID phone = newId();
    flow.addConnection(phone, "10.0.0.5");
    FlowRequests big(flow, phone, kMax - kResume);
    FlowRequests rest(flow, phone, kResume);
    ASSERT_TRUE(flow.isFull(phone));
    FlowTicket more = flow.ticket(phone, RequestCost{10, false});
    more.release();
    EXPECT_TRUE(flow.isFull(phone));
    big.release();
    EXPECT_EQ(1, resumes);
    EXPECT_FALSE(flow.isFull(phone));
}

// A phone that reconnects from the same address finds the bytes it still has waiting:
// leaving and coming back buys no fresh bound. Once nothing waits, the device goes.
TEST(ConnectionFlowTest, AReconnectingDeviceKeepsWhatItHasWaiting)
{
    ConnectionFlow flow;
    const Poco::UUID before = newId(), after = newId();
    flow.addConnection(before, "10.0.0.5");
    FlowRequests waiting(flow, before, kMax);
    flow.removeConnection(before);
    EXPECT_EQ(0u, flow.connections());
    flow.addConnection(after, "10.0.0.5");
    EXPECT_TRUE(flow.isFull(after));
    waiting.release();
    EXPECT_FALSE(flow.isFull(after));
    EXPECT_EQ(0u, flow.waiting(after));
}

// A reader on a thread of its own waits for room, is woken when the device is down to
// the mark or its connection goes, and otherwise returns at its limit, still held.
TEST(ConnectionFlowTest, WaitForRoomEndsAtTheMarkAtARemovalOrAtItsLimit)
{
    ConnectionFlow flow;
    const Poco::UUID phone = newId();
    flow.addConnection(phone, "10.0.0.5");
    EXPECT_TRUE(flow.waitForRoom(phone, std::chrono::milliseconds(0)));
    EXPECT_TRUE(flow.waitForRoom(newId(), std::chrono::milliseconds(0)));
    FlowRequests ticket(flow, phone, kMax);
    EXPECT_FALSE(flow.waitForRoom(phone, std::chrono::milliseconds(10)));
    EXPECT_TRUE(flow.isHeld(phone));
    std::thread releaser([&] { ticket.release(); });
    EXPECT_TRUE(flow.waitForRoom(phone, std::chrono::seconds(60)));
    releaser.join();

    ticket = FlowRequests(flow, phone, kMax);
    std::thread remover([&] { flow.removeConnection(phone); });
    EXPECT_TRUE(flow.waitForRoom(phone, std::chrono::seconds(60)));
    remover.join();
}

// Carriers that ask while requests end on other threads: every hold is resumed, so no
// connection is left unread, and nothing stays charged.
TEST(ConnectionFlowTest, NoHoldIsLeftWithoutItsResume)
{
    ConnectionFlow flow;
    std::mutex mutex;
    std::set<Poco::UUID> held;
    flow.setResumeListener([&](const Poco::UUID& id) {
        std::lock_guard<std::mutex> lock(mutex);
        held.erase(id);
    });
    const std::vector<Poco::UUID> phones{newId(), newId(), newId()};
    for (const Poco::UUID& id : phones)
        flow.addConnection(id, "10.0.0.5");
    std::vector<std::thread> readers;
    for (const Poco::UUID& id : phones)
        readers.emplace_back([&, id] {
            std::vector<FlowTicket> mine;
            for (int i = 0; i < 4000; ++i) {
                mine.push_back(flow.ticket(id, RequestCost{kMax / 64, false}));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (flow.isFull(id))
                        held.insert(id);
                }
                if (mine.size() > 40 || i % 7 == 0)
                    mine.erase(mine.begin(), mine.begin() + static_cast<long>(mine.size() / 2));
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0u, flow.waiting(phones[0]));
    EXPECT_TRUE(held.empty());
    for (const Poco::UUID& id : phones)
        EXPECT_FALSE(flow.isHeld(id));
}

using Verdict = FrameAccount::Verdict;
constexpr std::size_t kFrame = static_cast<std::size_t>(kMaxFrameSize);
// The largest first frame with its length.
constexpr std::size_t kFirstFrame = UnauthenticatedBounds::kFirstFrameBytes;

// Connections of devices with their frame accounts; every resume and close is noted.
struct Devices
{
    Devices()
    {
        flow.setResumeListener([this](const Poco::UUID& id) { resumed.push_back(id); });
        flow.setCloseListener([this](const Poco::UUID& id) { closed.push_back(id); });
    }
    ~Devices()
    {
        accounts.clear();  // before the flow
    }

    // A new connection of `device`, authenticated or not; its index.
    std::size_t connect(const std::string& device, bool authenticated)
    {
        ids.push_back(newId());
        flow.addConnection(ids.back(), device);
        flow.setAuthenticated(ids.back(), authenticated);
        accounts.push_back(flow.frameAccount(ids.back()));
        return ids.size() - 1;
    }
    FrameAccount& operator[](std::size_t i) { return *accounts[i]; }

    ConnectionFlow flow;
    std::vector<Poco::UUID> ids;
    std::vector<std::shared_ptr<FrameAccount>> accounts;
    std::vector<Poco::UUID> resumed;
    std::vector<Poco::UUID> closed;
};

constexpr std::size_t kMiB = 1024 * 1024;

// A connection's unfinished frame holds back that connection alone: a device has one
// large frame in progress, a second one waits for it (its wait ends at the resume, in
// waitForRoom too), while the device's small frames, its requests and another device go
// on; the end of the first frame, a lost authentication or a removal hands the lane on.
TEST(ConnectionFlowTest, AFramesBytesHoldItsConnectionAloneAndOneLargeFramePerDevice)
{
    Devices d;
    const std::size_t a = d.connect("10.0.0.5", true), b = d.connect("10.0.0.5", true),
                      c = d.connect("10.0.0.5", true), other = d.connect("10.0.0.6", true);
    EXPECT_EQ(Verdict::Read, d[a].charge(2 * kMiB));
    EXPECT_EQ(Verdict::Hold, d[b].charge(200 * 1024));
    EXPECT_TRUE(d.flow.isHeld(d.ids[b]));
    EXPECT_EQ(Verdict::Read, d[c].charge(kFirstFrame));
    EXPECT_FALSE(d.flow.isFull(d.ids[b]));  // its UDP datagrams are taken
    EXPECT_FALSE(d.flow.isFull(d.ids[c]));
    EXPECT_EQ(Verdict::Read, d[other].charge(kFrame));
    EXPECT_EQ(2 * kMiB + kFrame, d.flow.largeBytes());

    std::atomic<bool> waited{false};
    std::thread waiter([&] { waited = d.flow.waitForRoom(d.ids[b], std::chrono::seconds(60)); });
    d[a].completed();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(std::vector<Poco::UUID>{d.ids[b]}, d.resumed);
    EXPECT_FALSE(d.flow.isHeld(d.ids[b]));
    EXPECT_EQ(Verdict::Read, d[b].charge(300 * 1024));
    EXPECT_EQ(Verdict::Hold, d[a].charge(kMiB));  // a's next large frame waits its turn

    d.flow.setAuthenticated(d.ids[b], false);  // a new handshake: its lane goes on
    EXPECT_EQ((std::vector<Poco::UUID>{d.ids[b], d.ids[a]}), d.resumed);
    EXPECT_EQ(Verdict::Hold, d[c].charge(kMiB));  // behind a
    d.accounts[a].reset();
    d.flow.removeConnection(d.ids[a]);
    EXPECT_EQ(d.ids[c], d.resumed.back());
    EXPECT_TRUE(d.closed.empty());
}

// How a carrier reads one frame of `frame` bytes from `from` on, 16 KiB a read, as
// TCPClient does: each read charged before it is kept, until the frame is whole (its
// request is made, then it completes) or its connection is held. The bytes it keeps.
std::size_t readFrame(Devices& d, std::size_t i, std::size_t from, std::size_t frame, std::vector<FlowTicket>& requests)
{
    for (std::size_t bytes = from; bytes < frame;) {
        bytes = std::min(frame, bytes + 16 * 1024);
        if (bytes == frame)
            break;
        if (d[i].charge(bytes) != Verdict::Read)
            return bytes;
    }
    requests.push_back(d.flow.ticket(d.ids[i], RequestCost{frame, true}));
    d[i].completed();
    d[i].charge(0);
    return 0;
}

// A device's connections each send 1 000 bytes of the largest action, then one after
// another the rest, while its actions wait behind one slow action: the device holds one
// large frame from its first byte until its action has run, the others wait with what
// they had read, whatever the number of connections; once it has run the next one goes.
TEST(ConnectionFlowTest, ADeviceHoldsOneLargeFrameUntilItsActionHasRunWhateverItsConnections)
{
    for (const std::size_t connections : {12u, 30u, 40u}) {
        SCOPED_TRACE(connections);
        Devices d;
        std::vector<std::size_t> phones;
        for (std::size_t i = 0; i < connections; ++i)
            phones.push_back(d.connect("10.0.0.5", true));
        FlowTicket slow = d.flow.ticket(d.ids[phones[0]], RequestCost{600, false});
        std::vector<std::size_t> kept(connections, 1000);
        for (std::size_t i : phones)
            ASSERT_EQ(Verdict::Read, d[i].charge(1000));
        std::vector<FlowTicket> requests;
        for (std::size_t i : phones)
            kept[i] = readFrame(d, i, 1000, kFrame, requests);
        std::size_t held = slow.bytes();
        for (std::size_t bytes : kept)
            held += bytes;
        for (const FlowTicket& request : requests)
            held += request.bytes();
        EXPECT_EQ(1u, requests.size());
        EXPECT_LT(held, kFrame + connections * (FlowRule::kSmallFrameBytes + 16 * 1024));
        EXPECT_TRUE(d.closed.empty());
        // Its action has run: the next connection's frame goes on.
        d.resumed.clear();
        requests.clear();
        EXPECT_EQ(1u, d.resumed.size());
    }
}

// A phone's UDP actions around a 12 MiB upload, another of its actions running as the
// upload ends: the completed frame waiting to run is its lane's, not requests waiting,
// so every datagram is taken; many small requests still meet their bound.
TEST(ConnectionFlowTest, AnUploadWaitingToRunNeverDropsItsDevicesDatagrams)
{
    Devices d;
    const std::size_t tcp = d.connect("10.0.0.5", true), udp = d.connect("10.0.0.5", true);
    FlowTicket running = d.flow.ticket(d.ids[udp], RequestCost{600, false});
    std::vector<FlowTicket> requests;
    std::size_t taken = 0;
    for (int i = 0; i < 50; ++i)
        taken += d.flow.isFull(d.ids[udp]) ? 0 : 1;
    ASSERT_EQ(0u, readFrame(d, tcp, 0, 12 * kMiB, requests));
    for (int i = 0; i < 59; ++i) {
        if (!d.flow.isFull(d.ids[udp])) {
            ++taken;
            requests.push_back(d.flow.ticket(d.ids[udp], RequestCost{600, false}));
        }
    }
    EXPECT_EQ(109u, taken);
    requests.clear();
    running.release();
    for (std::size_t bytes = 0; bytes < kMax; bytes += 1024)
        requests.push_back(d.flow.ticket(d.ids[udp], RequestCost{1024, false}));
    EXPECT_TRUE(d.flow.isFull(d.ids[udp]));
}

// The silence of a large frame is measured on the steady clock: a step of the wall
// clock forward is no silence, and one back does not hide a lane holder's real silence
// from another connection of its device that waits.
TEST(ConnectionFlowTest, ALaneHoldersSilenceIsMeasuredOnTheSteadyClock)
{
    clock_step::Undo undo;
    Devices d;
    const std::size_t holder = d.connect("10.0.0.5", true), waiter = d.connect("10.0.0.5", true);
    ASSERT_EQ(Verdict::Read, d[holder].charge(kMiB));
    ASSERT_EQ(Verdict::Hold, d[waiter].charge(kMiB));
    clock_step::step(CLOCK_REALTIME, std::chrono::seconds(11));
    d.flow.tick();
    EXPECT_TRUE(d.closed.empty());
    clock_step::step(CLOCK_REALTIME, -std::chrono::hours(1));
    clock_step::step(CLOCK_MONOTONIC, std::chrono::seconds(11));
    d.flow.tick();
    EXPECT_EQ(std::vector<Poco::UUID>{d.ids[holder]}, d.closed);
}

// The large frames of all devices together are bounded: past the bound a device's large
// frame waits (the first one granted goes on, so it always finishes), and goes on once
// another is done; nobody is closed for it.
TEST(ConnectionFlowTest, TheLargeFramesOfAllDevicesAreBoundedAndWaitPastIt)
{
    Devices d;
    std::vector<std::size_t> phones;
    for (int i = 0; i < 5; ++i)
        phones.push_back(d.connect("10.0.4." + std::to_string(i), true));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Verdict::Read, d[phones[i]].charge(15 * kMiB)) << i;
    EXPECT_EQ(Verdict::Hold, d[phones[4]].charge(15 * kMiB));
    EXPECT_EQ(Verdict::Read, d[phones[0]].charge(kFrame));  // the first one finishes
    EXPECT_EQ(Verdict::Hold, d[phones[1]].charge(15 * kMiB + 16 * 1024));
    d[phones[0]].completed();
    EXPECT_EQ(Verdict::Read, d[phones[0]].charge(0));
    EXPECT_EQ(std::set<Poco::UUID>({d.ids[phones[1]], d.ids[phones[4]]}),
              std::set<Poco::UUID>(d.resumed.begin(), d.resumed.end()));
    EXPECT_LE(d.flow.largeBytes(), FlowRule::kMaxLargeFrameBytes + 16 * 1024);
    EXPECT_TRUE(d.closed.empty());
}

// The connections of all devices share a cap: past it the device holding most gives way,
// its oldest connection without a large frame in progress (this one when it has none
// other), one that sent nothing before authenticated ones of any address; a fresh device gets in.
TEST(ConnectionFlowTest, ConnectionsOfAllDevicesAreBoundedAndTheOldestIdleOfTheMostGivesWay)
{
    Devices d;
    d.flow.setConnectionCap(4);
    std::vector<std::size_t> own;
    for (int i = 0; i < 4; ++i)
        own.push_back(d.connect("10.0.5.1", true));
    EXPECT_EQ(Verdict::Read, d[own[0]].charge(kMiB));  // a large frame in progress stays
    EXPECT_TRUE(d.closed.empty());
    d.connect("10.0.5.1", true);
    EXPECT_EQ(std::vector<Poco::UUID>{d.ids[own[1]]}, d.closed);
    EXPECT_EQ(Verdict::Close, d[own[1]].charge(kMiB));
    const std::size_t fresh = d.connect("10.0.5.2", false);
    EXPECT_EQ((std::vector<Poco::UUID>{d.ids[own[1]], d.ids[own[2]]}), d.closed);
    EXPECT_EQ(4u, d.flow.connections() - 2);
    d.flow.removeConnection(d.ids[own[1]]);
    d.flow.removeConnection(d.ids[own[2]]);
    d.connect("10.0.5.3", true);
    // 10.0.5.1 still holds most, all authenticated: the fresh one, which sent nothing,
    // gives way before them.
    EXPECT_EQ(3u, d.closed.size());
    EXPECT_EQ(d.ids[fresh], d.closed.back());
}

// Closing an authenticated connection for the share is what the server did: its line is
// written though the newcomers' own lines filled the peers' window; a silent one's is not.
TEST(ConnectionFlowTest, AnAuthenticatedConnectionClosedForTheShareIsWrittenPastAFullWindow)
{
    LogCapture capture("ConnectionFlow");
    PeerLog::shared().reset();
    Devices d;
    d.flow.setConnectionCap(2);
    d.connect("10.0.6.1", true);
    d.connect("10.0.6.1", true);
    for (std::size_t i = 0; i < PeerLog::kLinesPerWindow; ++i)
        PeerLog::shared().write(Poco::Logger::get("ConnectionFlow"), Poco::Message::PRIO_WARNING, "filler");
    const std::size_t silent = d.connect("10.0.6.2", false);  // 10.0.6.1's oldest gives way
    ASSERT_EQ(std::vector<Poco::UUID>{d.ids[0]}, d.closed);
    d.connect("10.0.6.3", false);  // the silent one of 10.0.6.2 gives way, unwritten
    ASSERT_EQ((std::vector<Poco::UUID>{d.ids[0], d.ids[silent]}), d.closed);
    std::size_t gaveWay = 0;
    for (const std::string& text : capture.channel().texts())
        gaveWay += text.find("gave way to one from") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, gaveWay);
    PeerLog::shared().reset();
}

// Before authentication the bytes of unfinished frames are the address's, bounded for
// it and for all addresses: at either bound the connection holding most of the address
// holding most gives way (the oldest among equals) and is closed, so a fresh phone
// always gets in; after authentication they are its device's.
TEST(ConnectionFlowTest, BeforeAuthenticationFramesAreBoundedPerAddressAndInAll)
{
    Devices d;
    const std::size_t first = d.connect("10.0.1.1", false), second = d.connect("10.0.1.1", false);
    EXPECT_EQ(Verdict::Read, d[first].charge(kFirstFrame));
    EXPECT_EQ(Verdict::Read, d[second].charge(kFirstFrame));  // the address's bound, no more
    EXPECT_EQ(UnauthenticatedBounds::kMaxAddressBytes, d.flow.unauthenticatedBytes("10.0.1.1"));
    const std::size_t third = d.connect("10.0.1.1", false);
    EXPECT_EQ(Verdict::Read, d[third].charge(10));
    EXPECT_EQ(std::vector<Poco::UUID>{d.ids[first]}, d.closed);
    EXPECT_EQ(Verdict::Close, d[first].charge(kFirstFrame + 1));  // gave way: refused from now on

    // 63 addresses with a whole first frame each pass the total's bound by 10 bytes: the
    // oldest of those holding most (10.0.1.1's second) gives way.
    for (std::size_t i = 0; i < 63; ++i)
        ASSERT_EQ(Verdict::Read, d[d.connect("10.0.2." + std::to_string(i), false)].charge(kFirstFrame));
    EXPECT_EQ((std::vector<Poco::UUID>{d.ids[first], d.ids[second]}), d.closed);
    EXPECT_EQ(Verdict::Read, d[d.connect("10.0.2.63", false)].charge(kFirstFrame - 10));
    EXPECT_EQ(UnauthenticatedBounds::kMaxBytes, d.flow.unauthenticatedBytes());
    EXPECT_EQ(2u, d.closed.size());
    // At the bound a fresh phone's handshake still gets in; a newcomer asking more than
    // its share at once does not.
    const std::size_t fresh = d.connect("10.0.3.1", false);
    EXPECT_EQ(Verdict::Read, d[fresh].charge(600));
    EXPECT_EQ(3u, d.closed.size());
    EXPECT_EQ(d.ids[third + 1], d.closed.back());
    const std::size_t greedy = d.connect("10.0.3.2", false);
    EXPECT_EQ(Verdict::Close, d[greedy].charge(kFirstFrame));
    EXPECT_EQ(3u, d.closed.size());
    EXPECT_LE(d.flow.unauthenticatedBytes(), UnauthenticatedBounds::kMaxBytes);

    // Authenticated, its bytes leave its address's account at once (it is no longer one
    // that may give way for them), and the device's rule does not hold a small frame.
    d.flow.setAuthenticated(d.ids[fresh], true);
    EXPECT_EQ(0u, d.flow.unauthenticatedBytes("10.0.3.1"));
    EXPECT_EQ(Verdict::Read, d[fresh].charge(700));
    EXPECT_EQ(0u, d.flow.unauthenticatedBytes("10.0.3.1"));
    EXPECT_EQ(0u, d.flow.largeBytes());
}

// Connections that have not authenticated take places: one address may take them all,
// one more makes its oldest give way, a fresh address takes one from the address holding
// most, and an authenticated connection gives its place back.
TEST(ConnectionFlowTest, UnauthenticatedConnectionsAreBoundedAndTheOldestOfTheMostGivesWay)
{
    Devices d;
    const std::size_t cap = d.flow.unauthenticatedPlaces();
    for (std::size_t i = 0; i < cap; ++i)
        d.connect("10.0.1.1", false);
    EXPECT_EQ(cap, d.flow.unauthenticatedConnections());
    EXPECT_TRUE(d.closed.empty());
    d.connect("10.0.1.1", false);
    EXPECT_EQ(std::vector<Poco::UUID>{d.ids[0]}, d.closed);
    EXPECT_EQ(Verdict::Close, d[0].charge(10));
    const std::size_t fresh = d.connect("10.0.2.1", false);
    EXPECT_EQ((std::vector<Poco::UUID>{d.ids[0], d.ids[1]}), d.closed);
    EXPECT_EQ(Verdict::Read, d[fresh].charge(10));
    EXPECT_EQ(cap, d.flow.unauthenticatedConnections());

    d.flow.setAuthenticated(d.ids[2], true);
    d.flow.setAuthenticated(d.ids[2], false);  // a new handshake takes no place again
    EXPECT_EQ(cap - 1, d.flow.unauthenticatedConnections());
    d.connect("10.0.3.1", false);
    EXPECT_EQ(2u, d.closed.size());
    d.flow.removeConnection(d.ids[3]);
    EXPECT_EQ(cap - 1, d.flow.unauthenticatedConnections());
}

// A request holds its overhead and the texts of its action.
TEST(ConnectionFlowTest, ARequestsBytesAreItsOverheadAndItsActionsTexts)
{
    Action action;
    action.setName("tick").setTarget("remote");
    Extras extras;
    extras.setValues({Extra().setKey("k").setValue(std::string(1000, 'x'))});
    action.setExtras(extras);
    EXPECT_EQ(ConnectionFlow::kRequestOverhead, ConnectionFlow::requestBytes(nullptr));
    EXPECT_EQ(ConnectionFlow::kRequestOverhead + 4 + 6 + sizeof(Extra) + 1 + 1000,
              ConnectionFlow::requestBytes(&action));
}

// What a request costs is said once: the memory it holds decoded, an empty argument as a
// whole record, and small or large by the frame it came in. A 126 KB frame of 42 000
// empty arguments is a small request of some 3 MB, and two of them fill its device as one
// value of that memory would; the same arguments in a frame past 128 KiB are its device's
// lane and count among the large frames, not its requests, also once the ticket is moved
// on (as the router and the event loop keep it).
TEST(ConnectionFlowTest, ARequestIsSmallOrLargeByItsFrameAndCostsItsDecodedMemory)
{
    Action action;
    action.setName("bulk").setExtras(Extras().setValues(std::vector<Extra>(42000)));
    const Poco::UUID phone = newId();
    const AgentRequest request(phone, "remote");
    const RequestCost small = ConnectionFlow::costOf(126000, request, &action);
    EXPECT_FALSE(small.large);
    EXPECT_GE(small.bytes, 42000 * sizeof(Extra));
    EXPECT_FALSE(ConnectionFlow::costOf(FlowRule::kSmallFrameBytes, request, &action).large);
    const RequestCost large = ConnectionFlow::costOf(FlowRule::kSmallFrameBytes + 1, request, &action);
    EXPECT_TRUE(large.large);
    EXPECT_EQ(small.bytes, large.bytes);

    ConnectionFlow flow;
    flow.addConnection(phone, "10.0.0.5");
    FlowTicket first;
    first = flow.ticket(phone, small);
    EXPECT_FALSE(flow.isFull(phone));
    FlowTicket second;
    second = flow.ticket(phone, small);
    EXPECT_TRUE(flow.isFull(phone));
    first.release();
    second.release();
    EXPECT_EQ(0u, flow.waiting(phone));

    FlowTicket upload;
    upload = flow.ticket(phone, large);
    FlowTicket kept(std::move(upload));
    EXPECT_TRUE(kept.large());
    EXPECT_EQ(large.bytes, flow.largeBytes());
    EXPECT_EQ(0u, flow.waiting(phone));
    kept.release();
    EXPECT_EQ(0u, flow.largeBytes());
}

}  // namespace
