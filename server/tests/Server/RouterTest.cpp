#include "Server/Router.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/UUIDGenerator.h>

#include "App/Engine.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/RecordingAgentClient.h"
#include "Server/Server.h"

namespace {

class RouterTest : public ::testing::Test
{
protected:
    RouterTest() : server(std::make_unique<Server>(engine)), router(*server)
    {
        server->setClientOverride(&client);
    }

    AgentRequest request(const std::string& remoteId)
    {
        return AgentRequest(connection, remoteId);
    }

    RecordingAgentClient client;
    Engine engine;
    std::unique_ptr<Server> server;
    Router router;
    Poco::UUID connection = Poco::UUIDGenerator::defaultGenerator().create();
};

TEST_F(RouterTest, HandsEachKindToItsOperationInPostedOrder)
{
    Action action;
    action.setName("press");
    router.start();
    router.post(new AgentLoadNotification(request("a")));
    router.post(new AgentStateNotification(request("b")));
    router.post(new AgentUnloadNotification(request("c")));
    router.post(new AgentActionNotification(request("d"), action));
    ASSERT_TRUE(client.waitFor(4));
    router.stop();

    const auto calls = client.calls();
    ASSERT_EQ(4u, calls.size());
    const char* expected[][2] = {{"load", "a"}, {"state", "b"}, {"unload", "c"}, {"action", "d"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i][0], calls[i].operation);
        EXPECT_EQ(expected[i][1], calls[i].request.remoteId);
        EXPECT_EQ(connection, calls[i].request.connectionId);
    }
    EXPECT_EQ("press", calls[3].action.getName());
}

TEST_F(RouterTest, KeepsNotificationsWhileStoppedForTheNextStart)
{
    router.post(new AgentLoadNotification(request("before")));
    EXPECT_TRUE(client.calls().empty());
    router.start();
    ASSERT_TRUE(client.waitFor(1));
    router.stop();

    router.post(new AgentLoadNotification(request("after")));
    EXPECT_EQ(1u, client.calls().size());  // the thread has been joined: nothing can take it
    router.start();
    ASSERT_TRUE(client.waitFor(2));
    EXPECT_EQ("after", client.calls()[1].request.remoteId);
}

TEST_F(RouterTest, StopHandlesWhatIsQueuedBeforeTheThreadEnds)
{
    client.setHook([](const RecordingAgentClient::Call&) { Poco::Thread::sleep(20); });
    router.start();
    for (const char* id : {"1", "2", "3"})
        router.post(new AgentUnloadNotification(request(id)));
    router.stop();
    EXPECT_EQ(3u, client.calls().size());
    EXPECT_FALSE(router.isRunning());
}

TEST_F(RouterTest, AsksTheServerForTheClientAnewForEveryNotification)
{
    RecordingAgentClient second;
    client.setHook([this, &second](const RecordingAgentClient::Call&) { server->setClientOverride(&second); });
    router.start();
    router.post(new AgentLoadNotification(request("first")));
    router.post(new AgentLoadNotification(request("second")));
    ASSERT_TRUE(second.waitFor(1));
    router.stop();
    EXPECT_EQ("first", client.calls().at(0).request.remoteId);
    EXPECT_EQ("second", second.calls().at(0).request.remoteId);
}

TEST_F(RouterTest, FailingRequestIsLoggedAndTheThreadGoesOn)
{
    LogCapture log("RouterWorker");
    std::atomic<int> failures{2};
    client.setHook([&failures](const RecordingAgentClient::Call& call) {
        if (call.request.remoteId == "poco" && failures-- > 0)
            throw Poco::NotFoundException("no such remote");
        if (call.request.remoteId == "std" && failures-- > 0)
            throw std::runtime_error("bad state");
    });
    router.start();
    router.post(new AgentLoadNotification(request("poco")));
    router.post(new AgentLoadNotification(request("std")));
    router.post(new AgentLoadNotification(request("ok")));
    ASSERT_TRUE(client.waitFor(1));
    EXPECT_EQ("ok", client.calls()[0].request.remoteId);
    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("Not found: no such remote", errors[0]);
    EXPECT_EQ("bad state", errors[1]);

    // A stop and a restart start from a clean state: no end mark is left behind.
    router.stop();
    router.stop();
    router.start();
    router.post(new AgentStateNotification(request("later")));
    ASSERT_TRUE(client.waitFor(2));
    EXPECT_TRUE(router.isRunning());
}

TEST_F(RouterTest, StopLogsWaitingWhileAHandlerRuns)
{
    LogCapture log("Router");
    Poco::Event entered;
    client.setHook([&entered](const RecordingAgentClient::Call&) {
        entered.set();
        Poco::Thread::sleep(1200);  // a slow agent operation
    });
    router.start();
    router.post(new AgentLoadNotification(request("slow")));
    ASSERT_TRUE(entered.tryWait(5000));
    router.stop();
    EXPECT_EQ(1u, client.calls().size());
    const auto traces = log.channel().texts(Poco::Message::PRIO_TRACE);
    EXPECT_GE(traces.size(), 2u);
    for (const auto& text : traces)
        EXPECT_EQ("waiting...", text);
}

TEST_F(RouterTest, DestroyingReleasesQueuedNotificationsUnhandled)
{
    {
        Router other(*server);
        other.post(new AgentLoadNotification(request("x")));
        other.post(new AgentLoadNotification(request("y")));
    }
    EXPECT_TRUE(client.calls().empty());
}

}  // namespace
