#include "Interface/HTTP/HTTPClientHandler.h"

#include <thread>
#include <vector>

#include <Poco/String.h>

#include "Fakes/Eventually.h"
#include "Fakes/FakeInterface.h"
#include "HTTPTestSupport.h"

namespace {

class HTTPClientHandlerTest : public HTTPFixture
{
protected:
    HttpReply event(const std::string& id) { return httpCall(port, "/client/event", {{"ZR-Connection-ID", id}}); }

    void push(const std::string& id, int action)
    {
        PacketHolder holder;
        holder.packet.setAction(static_cast<char>(action));
        manager().sendFromInterface(Poco::UUID(id), holder);
    }
};

TEST_F(HTTPClientHandlerTest, ConnectHandshakeAndAnswerlessRequests)
{
    // The writer's text, which ends in a line feed, and one line feed more.
    const std::string connected = httpCall(port, "/client/connect").body;
    EXPECT_EQ("}\n\n", connected.substr(connected.size() - 3));
    const std::string id = connect();
    EXPECT_EQ(36u, id.size());
    EXPECT_EQ(Poco::toLower(id), id);
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(id)));

    const HttpReply reply = request(id, hello());
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("application/json", reply.header("Content-Type"));
    const Packet handshake = fromJson(reply.body);
    EXPECT_EQ(0, handshake.getAction());
    EXPECT_EQ(0, handshake.getResponse());
    EXPECT_EQ(id, handshake.getSession());

    // An unknown request code is answered by nobody.
    Packet nothing;
    nothing.setAction(99);
    const HttpReply silent = request(id, nothing);
    EXPECT_EQ(200, silent.status);
    EXPECT_EQ("No response from connection", parse(silent.body)["Error"].asString());
    // A body that is no JSON is an empty packet, handled like any other.
    const HttpReply garbage = httpCall(port, "/client/request", {{"ZR-Connection-ID", id}}, "{not json");
    EXPECT_EQ(200, garbage.status);
    EXPECT_TRUE(parse(garbage.body).isMember("Error"));
}

TEST_F(HTTPClientHandlerTest, AnswersMissingAndForeignConnectionIds)
{
    const std::string unknown = "0A1B2C3D-0000-4000-8000-00000000000F";
    struct Case
    {
        const char* path;
        int missingStatus;
    };
    for (const Case& c : {Case{"/client/event", 400}, Case{"/client/request", 400}, Case{"/client/disconnect", 200}})
    {
        const HttpReply missing = httpCall(port, c.path);
        EXPECT_EQ(c.missingStatus, missing.status) << c.path;
        EXPECT_EQ("No ZR-Connection-ID provided", parse(missing.body)["Error"].asString()) << c.path;
    }
    const HttpReply bad = event(unknown);
    EXPECT_EQ(401, bad.status);
    EXPECT_EQ("Not a valid connection: " + Poco::toLower(std::string(unknown)), parse(bad.body)["Error"].asString());

    // A phone's connection, carried by another interface, is no web client.
    auto fake = std::make_unique<FakeInterface>(manager());
    FakeInterface* phone = fake.get();
    manager().setInterface(InterfaceSlot::Tcp, std::move(fake));
    const Poco::UUID tcp = manager().addConnection(phone, "phone", "phone", AuthMode::Required);
    EXPECT_EQ(401, event(tcp.toString()).status);
    EXPECT_EQ(401, request(tcp.toString(), hello()).status);
    EXPECT_TRUE(phone->takeSent(tcp).empty());
    EXPECT_EQ("OK", parse(httpCall(port, "/client/disconnect", {{"ZR-Connection-ID", tcp.toString()}}).body)
                        ["Status"].asString());
    EXPECT_TRUE(manager().hasConnection(tcp));
}

TEST_F(HTTPClientHandlerTest, EventsReturnQueuedPacketsOfTheirOwnConnection)
{
    iface->setWaitTimes(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
    const std::string a = connect();
    const std::string b = connect();
    push(a, 21);
    push(b, 22);
    push(a, 23);
    const Json::Value mine = parse(event(Poco::toUpper(a)).body);  // upper-case ids are accepted
    ASSERT_EQ(2u, mine.size());
    EXPECT_EQ(21, mine[0]["Action"].asInt());
    EXPECT_EQ(23, mine[1]["Action"].asInt());
    EXPECT_EQ("[]\n\n", event(a).body);  // after its wait
    EXPECT_EQ(22, parse(event(b).body)[0]["Action"].asInt());

    // A poll that waits is ended by a packet for its connection.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        push(a, 24);
    });
    iface->setWaitTimes(std::chrono::milliseconds(10000), std::chrono::milliseconds(200));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(24, parse(event(a).body)[0]["Action"].asInt());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    later.join();
}

TEST_F(HTTPClientHandlerTest, APacketEndsEveryPollOfItsConnection)
{
    iface->setWaitTimes(std::chrono::milliseconds(20000), std::chrono::milliseconds(200));
    const std::string id = connect();
    const std::string other = connect();
    std::vector<Json::Value> answers(3);
    std::vector<std::thread> polls;
    for (std::size_t i = 0; i < answers.size(); ++i)
        polls.emplace_back([&, i] { answers[i] = parse(event(i < 2 ? id : other).body); });
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls() == 3; }));
    const auto begun = std::chrono::steady_clock::now();
    push(id, 24);
    polls[0].join();
    polls[1].join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    // One poll has the packet, the other nothing; the other connection's poll waits on.
    EXPECT_EQ(1u, answers[0].size() + answers[1].size());
    EXPECT_EQ(1, iface->waitingPolls());
    push(other, 25);
    polls[2].join();
    EXPECT_EQ(25, answers[2][0]["Action"].asInt());
}

TEST_F(HTTPClientHandlerTest, APollWaitsItsFullTimeWhenNothingComes)
{
    const std::string id = connect();
    const auto begun = std::chrono::steady_clock::now();
    const HttpReply reply = event(id);
    const auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ("[]\n\n", reply.body);
    EXPECT_GE(waited, std::chrono::milliseconds(HTTPInterface::kPollMs - 100));
}

TEST_F(HTTPClientHandlerTest, QueuesAreBoundedAndDroppedOnClose)
{
    iface->setWaitTimes(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    const std::string id = connect();
    const int sent = static_cast<int>(HTTPInterface::kMaxQueuedPackets) + 10;
    for (int i = 0; i < sent; ++i)
        push(id, i % 100);
    EXPECT_EQ(HTTPInterface::kMaxQueuedPackets, iface->takePackets(Poco::UUID(id)).size());

    push(id, 5);
    EXPECT_EQ("OK", parse(httpCall(port, "/client/disconnect", {{"ZR-Connection-ID", id}}).body)["Status"].asString());
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(id)));
    EXPECT_TRUE(iface->takePackets(Poco::UUID(id)).empty());
    EXPECT_EQ(401, event(id).status);
    // A second disconnect changes nothing.
    EXPECT_EQ(200, httpCall(port, "/client/disconnect", {{"ZR-Connection-ID", id}}).status);
}

// A connection closed after its last reply (the denial of the answer that starts a
// lock-out): that reply answers its request, even with a poll of the connection waiting,
// which ends with nothing; then the connection is gone.
TEST_F(HTTPClientHandlerTest, TheLastReplyBeforeACloseAnswersItsRequestNotAPoll)
{
    engine.config().set("security.mode", "anonymous");
    engine.config().set("security.password", "s3cret");
    iface->setWaitTimes(std::chrono::milliseconds(20000), std::chrono::milliseconds(200));
    const std::string id = connect();
    ASSERT_EQ(200, request(id, hello()).status);
    Packet wrong;
    wrong.setAction(1).setSource("browser").setPassword("wrong");
    for (int i = 1; i < 5; ++i)
        ASSERT_EQ(2, fromJson(request(id, wrong).body).getSecurity()) << "answer " << i;

    Json::Value polled;
    std::thread poll([&] { polled = parse(event(id).body); });
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls() == 1; }));
    const HttpReply last = request(id, wrong);
    poll.join();
    EXPECT_EQ(200, last.status) << last.body;
    EXPECT_EQ(2, fromJson(last.body).getSecurity()) << last.body;
    EXPECT_EQ(0u, polled.size()) << polled;
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(id)));
}

// Places are shared among addresses only once all are taken: one address (every tab
// of a browser on this machine) opens as many as it likes while some are free; then a
// newcomer takes the place of the longest-idle connection of the address holding the
// most, and an address past its share that of its own.
TEST_F(HTTPClientHandlerTest, WebClientPlacesAreSharedOnlyWhenAllAreTaken)
{
    iface->setWaitTimes(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    const auto address = [](std::size_t i) { return "127.0.0." + std::to_string(2 + i); };
    const auto connectFrom = [&](const std::string& from) {
        return httpCallFrom(from, port, "/client/connect", {}, "", "POST", 10);
    };
    std::vector<std::string> tabs;
    for (int i = 0; i < 20; ++i)
    {
        const HttpReply reply = connectFrom(address(0));
        ASSERT_EQ(200, reply.status) << i << ": " << reply.body;
        tabs.push_back(parse(reply.body)["id"].asString());
    }
    // Seven more addresses take every other place.
    for (std::size_t opened = tabs.size(); opened < HTTPInterface::kMaxWebClients; ++opened)
        ASSERT_EQ(200, connectFrom(address(1 + opened % 7)).status) << opened;

    // The first tab polls: the second is now the longest idle of the address holding the most.
    EXPECT_EQ(200, event(tabs[0]).status);
    const HttpReply newcomer = connectFrom(address(8));
    ASSERT_EQ(200, newcomer.status) << newcomer.body;
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(parse(newcomer.body)["id"].asString())));
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(tabs[1])));
    EXPECT_EQ(401, event(tabs[1]).status);
    for (std::size_t i = 0; i < tabs.size(); ++i)
        EXPECT_EQ(i != 1, manager().hasConnection(Poco::UUID(tabs[i]))) << i;

    // Past its share of 8, the address holding the most takes only the place of its own
    // longest-idle connection (a tab closed without a word, in a browser).
    EXPECT_EQ(200, connectFrom(address(0)).status);
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(tabs[2])));
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(tabs[0])));
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(tabs[3])));
}

// A newcomer that took a place from one of 8 addresses holding all 64 keeps it while
// they reconnect in turn: those at their share of 8 take the place of their own, and
// the one that lost a place gets 503: it holds only one less than the others, and
// taking one back from them would go back and forth.
TEST_F(HTTPClientHandlerTest, ANewcomerKeepsItsPlaceWhileTheOthersReconnectInTurn)
{
    iface->setWaitTimes(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    const auto address = [](std::size_t i) { return "127.0.0." + std::to_string(2 + i); };
    const auto connectFrom = [&](const std::string& from) {
        return httpCallFrom(from, port, "/client/connect", {}, "", "POST", 10);
    };
    const std::size_t addresses = 8;
    for (std::size_t i = 0; i < HTTPInterface::kMaxWebClients; ++i)
        ASSERT_EQ(200, connectFrom(address(i / (HTTPInterface::kMaxWebClients / addresses))).status) << i;
    const HttpReply newcomer = connectFrom(address(addresses));
    ASSERT_EQ(200, newcomer.status) << newcomer.body;
    const std::string id = parse(newcomer.body)["id"].asString();

    // The first address's first connection was the longest idle: it gave way.
    for (std::size_t i = 0; i < HTTPInterface::kMaxWebClients; ++i)
        ASSERT_EQ(i % addresses == 0 ? 503 : 200, connectFrom(address(i % addresses)).status) << i;
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(id)));
    EXPECT_EQ(200, event(id).status);
}

// 65 addresses that connect again and again, never saying goodbye, take the free places
// and then each only its own: a web client that holds a place keeps it, idle or not,
// and every request of it is answered.
TEST_F(HTTPClientHandlerTest, AddressesReconnectingInALoopNeverEvictAClientThatHoldsAPlace)
{
    iface->setWaitTimes(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    const std::string client = connect();
    ASSERT_EQ(200, request(client, hello()).status);
    std::size_t refused = 0;
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 65; ++i)
        {
            const HttpReply reply =
                httpCallFrom("127.0.1." + std::to_string(1 + i), port, "/client/connect", {}, "", "POST", 10);
            ASSERT_TRUE(reply.status == 200 || reply.status == 503) << reply.status << " " << i;
            refused += reply.status == 503 ? 1 : 0;
        }
        const HttpReply answer = request(client, hello());
        EXPECT_EQ(200, answer.status) << round;
        EXPECT_EQ(client, fromJson(answer.body).getSession()) << round;
    }
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(client)));
    // The last two of the loop find every place taken by an address holding as few as
    // they would, round after round.
    EXPECT_EQ(6u, refused);
}

// With every place held by clients waiting in a poll, a newcomer gets 503: none of them
// gives way, and every poll goes on to its packet.
TEST_F(HTTPClientHandlerTest, ClientsWaitingInPollsNeverGiveWay)
{
    iface->setWaitTimes(std::chrono::milliseconds(30000), std::chrono::milliseconds(50));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < HTTPInterface::kMaxWebClients; ++i)
        ids.push_back(connect());
    std::vector<int> answered(ids.size(), 0);
    std::vector<std::thread> polls;
    for (std::size_t i = 0; i < ids.size(); ++i)
        polls.emplace_back([&, i] { answered[i] = parse(event(ids[i]).body).size(); });
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls() == static_cast<int>(ids.size()); },
                           std::chrono::seconds(30)));

    EXPECT_EQ(503, httpCallFrom("127.0.0.2", port, "/client/connect", {}, "", "POST", 10).status);
    for (const std::string& id : ids)
    {
        EXPECT_TRUE(manager().hasConnection(Poco::UUID(id)));
        push(id, 24);
    }
    for (std::thread& poll : polls)
        poll.join();
    EXPECT_EQ(std::vector<int>(ids.size(), 1), answered);
}

// A client waiting in a long poll is there, however long ago the poll began: at the cap
// the newcomer takes the place of one that is idle, and the poll goes on to its packet.
TEST_F(HTTPClientHandlerTest, AClientWaitingInAPollKeepsItsPlace)
{
    iface->setWaitTimes(std::chrono::milliseconds(30000), std::chrono::milliseconds(50));
    const auto connectFrom = [&](const std::string& from) {
        return httpCallFrom(from, port, "/client/connect", {}, "", "POST", 10);
    };
    const std::string polling = connect();
    Json::Value answer;
    std::thread poll([&] { answer = parse(event(polling).body); });
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls() == 1; }));
    // Every other place is taken after the poll began, so each was active later.
    std::vector<std::string> tabs;
    for (std::size_t i = 1; i < HTTPInterface::kMaxWebClients; ++i)
    {
        const HttpReply reply = connectFrom("127.0.0.1");
        ASSERT_EQ(200, reply.status) << i;
        tabs.push_back(parse(reply.body)["id"].asString());
    }

    ASSERT_EQ(200, connectFrom("127.0.0.2").status);
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(polling)));
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(tabs[0])));
    EXPECT_EQ(1, iface->waitingPolls());
    push(polling, 24);
    poll.join();
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(24, answer[0]["Action"].asInt());

    // Once the poll ended, its end is the client's latest activity: still later than
    // the tabs that have been quiet since they connected.
    ASSERT_EQ(200, connectFrom("127.0.0.3").status);
    EXPECT_TRUE(manager().hasConnection(Poco::UUID(polling)));
    EXPECT_FALSE(manager().hasConnection(Poco::UUID(tabs[1])));
}

TEST_F(HTTPClientHandlerTest, PagePathsOfTheClient)
{
    TempFolder::write(folder.file("client.html"), "<html>client</html>");
    const HttpReply redirect = httpGet(port, "/client");
    EXPECT_EQ(302, redirect.status);
    EXPECT_EQ("/client/", redirect.header("Location"));
    const HttpReply page = httpGet(port, "/client/");
    EXPECT_EQ(200, page.status);
    EXPECT_EQ("text/html", page.header("Content-Type"));
    EXPECT_EQ("<html>client</html>", page.body);
    for (const char* path : {"/client/index.html", "/client/connect/", "/CLIENT/connect"})
    {
        const HttpReply reply = httpGet(port, path);
        EXPECT_EQ(404, reply.status) << path;
        EXPECT_NE(std::string::npos, reply.body.find("<h1>Not Found (404)</h1>")) << path;
    }
}

} // namespace
