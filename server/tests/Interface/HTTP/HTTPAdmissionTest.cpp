#include "Interface/HTTP/HTTPAdmission.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using From = FairShare::From;

// Gate connections over socket pairs: the test holds the far ends, so it can leave bytes
// waiting unread on a connection's socket.
class HTTPAdmissionTest : public ::testing::Test
{
protected:
    ~HTTPAdmissionTest() override
    {
        for (const auto& entry : _far)
            ::close(entry.second);
    }

    // A connection of `peer` whose last byte came `ago` ms before the test's start.
    GateConnectionPtr add(const std::string& peer, int ago)
    {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        _far[fds[0]] = fds[1];
        auto connection = std::make_shared<GateConnection>(fds[0], peer);
        connection->readAhead().noteActive(_start - std::chrono::milliseconds(ago));
        reading[fds[0]] = connection;
        return connection;
    }
    // The connection's body began `ago` ms before the start, `received` bytes of it came.
    void bodyOf(const GateConnectionPtr& connection, int ago, std::uint64_t received)
    {
        BodyPace& pace = connection->readAhead().pace();
        pace.begin(_start - std::chrono::milliseconds(ago), received);
        connection->readAhead().notePace();
        connection->deadline = pace.deadline();
        connection->heldBody = 1000;
    }
    // A byte waits unread on the connection's socket.
    void sendTo(const GateConnectionPtr& connection)
    {
        ASSERT_EQ(1, ::send(_far.at(static_cast<int>(connection->socket.impl()->sockfd())), "G", 1, 0));
    }

    HTTPAdmission::Reading reading;

private:
    const Clock::time_point _start = Clock::now();
    std::map<int, int> _far;  // by the connection's end
};

TEST_F(HTTPAdmissionTest, AtTheConnectionCapTheLongestIdleQuietConnectionGivesWay)
{
    const GateConnectionPtr quiet = add("a", 200);
    const GateConnectionPtr waiting = add("a", 300);  // idler, with a request unread
    bodyOf(add("a", 400), 400, 0);                     // idlest, but its body is under way
    add("b", 500);                                     // idlest of all, not named
    sendTo(waiting);
    const FairShare::Yield fromA{From::Address, {"a"}};
    EXPECT_EQ(quiet, HTTPAdmission::connectionGivingWay(fromA, reading));
    EXPECT_EQ(nullptr, HTTPAdmission::connectionGivingWay(FairShare::Yield{From::Nobody, {}}, reading));
    EXPECT_EQ(nullptr, HTTPAdmission::connectionGivingWay(FairShare::Yield{From::Address, {"c"}}, reading));
    // With no quiet one left, the one with a request waiting gives way.
    reading.erase(static_cast<int>(quiet->socket.impl()->sockfd()));
    EXPECT_EQ(waiting, HTTPAdmission::connectionGivingWay(fromA, reading));
}

// Bodies and large requests give way by their pace: the one furthest behind it, however
// recently its last byte came; and only to an address holding less.
TEST_F(HTTPAdmissionTest, TheBodyFurthestBehindItsPaceGivesWay)
{
    const GateConnectionPtr trickle = add("a", 0);     // a byte just now, 10 s into its body
    const GateConnectionPtr upload = add("a", 5000);  // paused for 5 s, 1 MB into its body
    bodyOf(trickle, 10000, 6000);
    bodyOf(upload, 10000, 1000000);
    add("a", 9000);  // no body
    const FairShare::Yield fromA{From::Address, {"a"}};
    EXPECT_EQ(trickle, HTTPAdmission::bodyGivingWay(fromA, reading));
    EXPECT_EQ(nullptr, HTTPAdmission::bodyGivingWay(FairShare::Yield{From::Anyone, {}}, reading));

    HTTPAdmission::Serving serving;
    for (const auto& entry : reading)
    {
        entry.second->large = entry.second->heldBody > 0;
        serving.insert(entry.second);
    }
    EXPECT_EQ(trickle, HTTPAdmission::largeGivingWay(fromA, serving));
    trickle->large = false;  // gave way already
    EXPECT_EQ(upload, HTTPAdmission::largeGivingWay(fromA, serving));
    EXPECT_EQ(nullptr, HTTPAdmission::largeGivingWay(FairShare::Yield{From::Own, {"a"}}, serving));
}

} // namespace
