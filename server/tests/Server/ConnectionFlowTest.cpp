#include "Server/ConnectionFlow.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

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

    FlowTicket a = flow.ticket(first, kMax / 2);
    FlowTicket b = flow.ticket(second, kMax / 2 - 1);
    EXPECT_EQ(kMax - 1, flow.waiting(second));
    EXPECT_FALSE(flow.isFull(first));
    EXPECT_FALSE(flow.isFull(second));
    FlowTicket last = flow.ticket(first, 1);
    EXPECT_TRUE(flow.isFull(first));
    EXPECT_TRUE(flow.isFull(second));
    EXPECT_TRUE(flow.isHeld(second));
    EXPECT_FALSE(flow.isFull(other));
    EXPECT_EQ(0u, flow.waiting(other));
    EXPECT_TRUE(flow.ticket(Poco::UUID::null(), 100).isNull());
    EXPECT_TRUE(flow.ticket(newId(), 100).isNull());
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
    FlowTicket big = flow.ticket(phone, kMax - kResume);
    FlowTicket rest = flow.ticket(phone, kResume);
    ASSERT_TRUE(flow.isFull(phone));
    FlowTicket more = flow.ticket(phone, 10);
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
    FlowTicket waiting = flow.ticket(before, kMax);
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
    FlowTicket ticket = flow.ticket(phone, kMax);
    EXPECT_FALSE(flow.waitForRoom(phone, std::chrono::milliseconds(10)));
    EXPECT_TRUE(flow.isHeld(phone));
    std::thread releaser([&] { ticket.release(); });
    EXPECT_TRUE(flow.waitForRoom(phone, std::chrono::seconds(60)));
    releaser.join();

    ticket = flow.ticket(phone, kMax);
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
                mine.push_back(flow.ticket(id, kMax / 64));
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

}  // namespace
