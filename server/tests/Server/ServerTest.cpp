#include "Server/Server.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "Fakes/RecordingAgentClient.h"
#include "Input/InputBuilderFactoryImpl.h"
#include "Remotes/Remotes.h"
#include "Remotes/Scanner.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/ExtensionHub.h"
#include "Server/Manager.h"
#include "Server/Router.h"

namespace {

class ServerTest : public ::testing::Test
{
protected:
    ServerTest()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
    }
    ~ServerTest() override
    {
        if (server)
            server->stop();
    }

    bool partsRunning() const
    {
        return server->router().isRunning() && server->agent().isRunning() && server->extensionHub().isEnabled() &&
               server->scanner().isRunning();
    }
    bool partsStopped() const
    {
        return !server->router().isRunning() && !server->agent().isRunning() &&
               !server->extensionHub().isEnabled() && !server->scanner().isRunning();
    }

    Engine engine;
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, StartsAndStopsEveryPartOnceAndBuildsANewInputFactoryPerStart)
{
    server->stop();  // right after construction: nothing to stop
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(server->inputFactory().isNull());

    server->start(0);
    Poco::SharedPtr<InputBuilderFactoryImpl> first = server->inputFactory();
    ASSERT_FALSE(first.isNull());
    server->start(0);
    EXPECT_EQ(first.get(), server->inputFactory().get());
    EXPECT_TRUE(server->isRunning());
    EXPECT_TRUE(partsRunning());

    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(partsStopped());
    EXPECT_TRUE(server->inputFactory().isNull());
    server->stop();

    server->start(0);
    ASSERT_FALSE(server->inputFactory().isNull());
    EXPECT_NE(first.get(), server->inputFactory().get());
}

TEST_F(ServerTest, HandsOutTheInProcessAgentAndTheManagerByDefault)
{
    EXPECT_EQ(static_cast<IAgentClient*>(&server->agent()), &server->getClient());
    EXPECT_EQ(static_cast<IAgentServer*>(&server->manager()), &server->getServer());
    RecordingAgentClient client;
    server->setClientOverride(&client);
    EXPECT_EQ(&client, &server->getClient());
    server->setClientOverride(nullptr);
    EXPECT_EQ(static_cast<IAgentClient*>(&server->agent()), &server->getClient());
}

// Requests still queued in the router when the server stops, or queued while it was
// stopped, must only ever reach a running agent.
TEST_F(ServerTest, QueuedAgentRequestsOnlyReachARunningAgent)
{
    RecordingAgentClient client;
    std::vector<bool> agentRunning;
    std::mutex mutex;
    Poco::Event gate;
    std::atomic<bool> first{true};
    client.setHook([&](const RecordingAgentClient::Call&) {
        if (first.exchange(false))
            gate.wait();
        std::lock_guard<std::mutex> lock(mutex);
        agentRunning.push_back(server->agent().isRunning());
    });
    server->setClientOverride(&client);

    server->start(0);
    for (const char* id : {"a", "b", "c"})
        server->router().post(new AgentLoadNotification(AgentRequest(Poco::UUID::null(), id)));
    std::thread stopper([this] { server->stop(); });
    ASSERT_TRUE(eventually([this] { return !server->extensionHub().isEnabled(); }));
    gate.set();
    stopper.join();
    EXPECT_EQ(3u, client.calls().size());

    for (const char* id : {"d", "e"})
        server->router().post(new AgentLoadNotification(AgentRequest(Poco::UUID::null(), id)));
    server->start(0);
    ASSERT_TRUE(client.waitFor(5));
    server->setClientOverride(nullptr);

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(5u, agentRunning.size());
    for (bool running : agentRunning)
        EXPECT_TRUE(running);
}

TEST_F(ServerTest, RestartAsyncWhileStoppedClearsTheRegistryAndStarts)
{
    Poco::SharedPtr<Remote> remote(new Remote);
    remote->id = "only-in-this-test";
    server->remotes().add(remote);
    server->restartAsync();
    ASSERT_TRUE(eventually([this] { return partsRunning(); }));
    EXPECT_TRUE(server->isRunning());
    EXPECT_FALSE(server->remotes().contains("only-in-this-test"));
}

TEST_F(ServerTest, StopAsyncStopsOnTheServerThreadAndIsHarmlessWhenStopped)
{
    server->stopAsync();
    server->start(0);
    server->stopAsync();
    ASSERT_TRUE(eventually([this] { return partsStopped(); }));
    EXPECT_FALSE(server->isRunning());
}

TEST_F(ServerTest, FailingRestartIsLoggedAndTheServerThreadGoesOn)
{
    LogCapture log("Server");
    Json::Value broken(Json::arrayValue);
    broken.append(Json::Value(Json::objectValue));
    engine.config().set("loader.paths", broken);
    server->restartAsync();
    ASSERT_TRUE(eventually([&log] { return !log.channel().texts(Poco::Message::PRIO_ERROR).empty(); }));
    EXPECT_FALSE(server->isRunning());

    engine.config().set("loader.paths", Json::Value(Json::arrayValue));
    server->restartAsync();
    ASSERT_TRUE(eventually([this] { return server->isRunning(); }));
}

TEST_F(ServerTest, DestructionServesAQueuedRestartThenStopsTheParts)
{
    LogCapture log("Agent");
    server->restartAsync();
    server.reset();
    const auto texts = log.channel().texts(Poco::Message::PRIO_TRACE);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ("starting", texts[0]);
    EXPECT_EQ("stopping", texts[1]);
}

TEST_F(ServerTest, ConcurrentStartStopAndStatusLeaveAConsistentServer)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 10; ++i) {
                server->start(0);
                Json::Value root;
                server->status(root);
                server->stop();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(partsStopped());
}

}  // namespace
