#include "Server/ConnectionFlow.h"

#include <atomic>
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

// Threads that count in the same connections, each through the entry it counted in
// last, while those entries empty, go and come back: every count lands in the entry
// the table has, a connection one thread alone holds full reads full, and nothing is
// left behind.
TEST(ConnectionFlowTest, ThreadsSharingConnectionsCountInTheTablesEntries)
{
    auto flow = std::make_shared<ConnectionFlow>();
    std::atomic<int> resumes{0};
    flow->setResumeListener([&](const Poco::UUID&) { ++resumes; });
    const std::vector<Poco::UUID> phones{newId(), newId()};
    std::atomic<int> uncounted{0}, notFull{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                const Poco::UUID& phone = phones[(round / 3 + t) % phones.size()];
                const int want = round % 7 == 0 ? ConnectionFlow::kMaxInProgress : 1 + round % 3;
                std::vector<FlowTicket> held;
                for (int i = 0; i < want; ++i)
                    held.push_back(flow->ticket(phone));
                if (flow->inProgress(phone) < want)
                    ++uncounted;
                if (want == ConnectionFlow::kMaxInProgress && !flow->isFull(phone))
                    ++notFull;
                held.clear();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, uncounted.load());
    EXPECT_EQ(0, notFull.load());
    EXPECT_GT(resumes.load(), 0);
    EXPECT_EQ(0u, flow->entries());
    for (const Poco::UUID& phone : phones) {
        EXPECT_FALSE(flow->isFull(phone));
        EXPECT_TRUE(flow->waitForRoom(phone, std::chrono::milliseconds(0)));
    }
}

}  // namespace
