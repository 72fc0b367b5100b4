#include "Server/ConnectionFlow.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/UUIDGenerator.h>

namespace {

Poco::UUID newId()
{
    return Poco::UUIDGenerator::defaultGenerator().create();
}

// A connection is full at the bound and is told to read on only once it is down to the
// resume mark, once per hold; other connections and the server's own requests are not
// held by it, and an emptied connection leaves no entry.
TEST(ConnectionFlowTest, HoldsAFullConnectionUntilItIsDownToTheResumeMark)
{
    auto flow = std::make_shared<ConnectionFlow>();
    std::vector<Poco::UUID> resumed;
    flow->setResumeListener([&](const Poco::UUID& id) { resumed.push_back(id); });
    const Poco::UUID phone = newId(), other = newId();
    std::vector<FlowTicket> tickets;
    for (int i = 0; i < ConnectionFlow::kMaxInProgress - 1; ++i)
        tickets.push_back(flow->ticket(phone));
    EXPECT_FALSE(flow->isFull(phone));
    tickets.push_back(flow->ticket(phone));
    EXPECT_TRUE(flow->isFull(phone));
    EXPECT_FALSE(flow->isFull(other));
    EXPECT_TRUE(flow->ticket(Poco::UUID::null()).isNull());
    FlowTicket moved = flow->ticket(other);
    FlowTicket kept = std::move(moved);
    EXPECT_EQ(1, flow->inProgress(other));

    while (static_cast<int>(tickets.size()) > ConnectionFlow::kResumeAt + 1) {
        tickets.pop_back();
        EXPECT_TRUE(resumed.empty());
    }
    tickets.pop_back();
    EXPECT_EQ(std::vector<Poco::UUID>{phone}, resumed);
    tickets.clear();
    EXPECT_EQ(1u, resumed.size());
    EXPECT_EQ(0, flow->inProgress(phone));
    kept.release();
    kept.release();
    EXPECT_EQ(0u, flow->entries());
}

// A reader on a thread of its own waits for room, and is woken when a request ends.
TEST(ConnectionFlowTest, WaitForRoomEndsWhenARequestEndsOrAtItsLimit)
{
    auto flow = std::make_shared<ConnectionFlow>();
    const Poco::UUID phone = newId();
    EXPECT_TRUE(flow->waitForRoom(phone, std::chrono::milliseconds(0)));
    std::vector<FlowTicket> tickets;
    for (int i = 0; i < ConnectionFlow::kMaxInProgress; ++i)
        tickets.push_back(flow->ticket(phone));
    EXPECT_FALSE(flow->waitForRoom(phone, std::chrono::milliseconds(10)));
    std::thread releaser([&] { tickets.back().release(); });
    EXPECT_TRUE(flow->waitForRoom(phone, std::chrono::seconds(30)));
    releaser.join();
}

}  // namespace
