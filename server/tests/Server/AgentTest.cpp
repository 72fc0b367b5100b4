#include "Server/Agent.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>
#include <json/json.h>

#include "App/Engine.h"
#include "Fakes/CapturingAgentServer.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/CpuWait.h"
#include "Fakes/Eventually.h"
#include "Fakes/RecordingInstance.h"
#include "Server/ConnectionFixture.h"
#include "Libs/ScriptGuard.h"
#include "Server/AgentNotifications.h"
#include "Server/EventHandler.h"
#include "Server/Manager.h"
#include "Server/Router.h"
#include "Server/Server.h"

namespace {

// A real Agent over a real registry, with recording instances and a capturing way back
// to the clients. The server itself is never started.
class AgentTest : public ::testing::Test
{
protected:
    AgentTest()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setServerOverride(&clients);
        agent = std::make_unique<Agent>(*server);
    }
    ~AgentTest() override
    {
        agent->stop();
        agent.reset();
        server->setServerOverride(nullptr);
    }

    void addRemote(const std::string& id, bool single = false, bool enabled = true, bool automatic = false)
    {
        Poco::SharedPtr<Remote> remote(new Remote);
        remote->id = id;
        remote->meta.instanceMode = single ? 0 : 1;
        remote->meta.enabled = enabled;
        remote->meta.startMode = automatic ? 0 : 1;
        remote->factory = factory;
        server->remotes().add(remote);
    }

    static Poco::UUID newId() { return Poco::UUIDGenerator::defaultGenerator().create(); }

    // Returns once the loop has run everything queued before.
    void drain()
    {
        Poco::Event done;
        struct Mark : EventHandler
        {
            explicit Mark(Poco::Event& done) : EventHandler(nullptr, AgentRequest()), _done(done) {}
            void handle() override { _done.set(); }
            Poco::Event& _done;
        };
        agent->eventLoop().enqueue(newId(), new Mark(done));
        ASSERT_TRUE(done.tryWait(5000));
    }

    Json::Value status()
    {
        Json::Value root;
        agent->status(root);
        return root["instances"];
    }

    static Action action(const std::string& name, const char* target = nullptr)
    {
        Action action;
        action.setName(name);
        if (target)
            action.setTarget(target);
        return action;
    }

    Engine engine;
    std::unique_ptr<Server> server;
    CapturingAgentServer clients;
    InstanceCallLog calls;
    Poco::SharedPtr<RecordingFactory> factory{new RecordingFactory(calls)};
    std::unique_ptr<Agent> agent;
    const Poco::UUID a = newId();
    const Poco::UUID b = newId();
    const Poco::UUID c = newId();
};

TEST_F(AgentTest, ActionForARemoteNeverLoadedCreatesFocusesAndRunsOnTheEventLoop)
{
    addRemote("remote");
    agent->start();
    agent->runAction(AgentRequest(a, "remote", "bob"), action("next"));
    agent->runAction(AgentRequest(a, "other"), action("again", "remote"));
    drain();

    EXPECT_EQ((std::vector<std::string>{"create", "focus", "action:next", "action:again"}), calls.operations());
    for (const auto& call : calls.calls()) {
        EXPECT_EQ("EventLoop", call.thread);
        EXPECT_EQ(a, call.request.connectionId);
        EXPECT_EQ("remote", call.request.remoteId);
        EXPECT_EQ("", call.request.userName);
    }
    EXPECT_EQ(1, factory->made.load());
    EXPECT_TRUE(clients.sent().empty());
}

TEST_F(AgentTest, AtActionsGoStraightBackToTheClientsAndQueueNothing)
{
    addRemote("remote");
    addRemote("single", true);
    agent->start();
    agent->loadRemote(AgentRequest(b, "single"));
    agent->loadRemote(AgentRequest(c, "single"));
    const Action utility = action("vibrate", "@utility");
    agent->runAction(AgentRequest(a, "remote"), utility);
    agent->runAction(AgentRequest(b, "single"), action("@vibrate"));
    drain();

    const auto sent = clients.sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(a, sent[0].first);
    Packet expected;
    expected.setAction(7);
    expected.setResponse(7);
    expected.setID("@utility");
    Control control;
    control.setType(8);
    control.setOnAction(utility);
    Layout layout;
    layout.setControls(std::vector<Control>{control});
    expected.setLayout(layout);
    expected.setRun(utility);
    EXPECT_EQ(expected.hash(), sent[0].second.hash());
    EXPECT_EQ("@utility", sent[0].second.getID());
    // A name beginning with "@" on a shared remote reaches every connection that loaded it.
    EXPECT_EQ(b, sent[1].first);
    EXPECT_EQ(c, sent[2].first);
    EXPECT_EQ("single", sent[2].second.getID());
    EXPECT_EQ((std::vector<std::string>{"create"}), calls.operations());
}

TEST_F(AgentTest, SingleInstanceRemoteIsSharedByEveryConnectionWhateverTheSpelling)
{
    addRemote("Single", true);
    agent->start();
    agent->loadRemote(AgentRequest(a, "Single", "ann"));
    agent->loadRemote(AgentRequest(b, "single"));
    agent->loadRemote(AgentRequest(b, "SINGLE"));
    drain();

    EXPECT_EQ(1, factory->made.load());
    ASSERT_EQ((std::vector<std::string>{"create"}), calls.operations());
    EXPECT_EQ(a, calls.calls()[0].request.connectionId);
    EXPECT_EQ("ann", calls.calls()[0].request.userName);

    Layout layout;
    layout.setID("Single");
    agent->sendUpdate(AgentRequest(b, "single"), layout);
    const auto sent = clients.sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(std::set<Poco::UUID>({a, b}), std::set<Poco::UUID>({sent[0].first, sent[1].first}));
    EXPECT_EQ(5, sent[0].second.getAction());
    EXPECT_EQ(5, sent[0].second.getResponse());
    EXPECT_EQ("single", sent[0].second.getID());
    EXPECT_EQ("Single", sent[0].second.getLayout().getID());

    const Json::Value instances = status();
    ASSERT_EQ(3u, instances.size());
    EXPECT_EQ("Shared", instances[2]["type"].asString());
    EXPECT_EQ("Single", instances[2]["remote"].asString());
    EXPECT_EQ(instances[0]["id"], instances[2]["id"]);
    EXPECT_EQ(instances[1]["id"], instances[2]["id"]);
}

TEST_F(AgentTest, UnknownOrDisabledRemotesAreLoggedAndChangeNoTable)
{
    addRemote("off", false, false);
    agent->start();
    LogCapture log("Agent");
    agent->loadRemote(AgentRequest(a, "nope"));
    agent->loadRemote(AgentRequest(a, "off"));
    agent->runAction(AgentRequest(a, "off"), action("next"));
    agent->unloadRemote(AgentRequest(a, "nope"));
    agent->stateRemote(AgentRequest(a, "nope"));
    drain();

    EXPECT_EQ((std::vector<std::string>{"could not find remote: nope", "remote is disabled: off",
                                        "remote is disabled: off", "could not run action: .next"}),
              log.channel().texts(Poco::Message::PRIO_ERROR));
    EXPECT_EQ(0u, status().size());
    EXPECT_TRUE(calls.calls().empty());
    EXPECT_EQ(0, factory->made.load());
}

// A disconnect comes from a network thread: it never waits for the event loop.
TEST_F(AgentTest, StopSessionQueuesTheEndOfItsInstancesAndReturnsWhileAScriptRuns)
{
    addRemote("one");
    addRemote("two");
    addRemote("shared", true);
    agent->start();
    Poco::Event gate;
    calls.setHook([&gate](const InstanceCallLog::Call& call) {
        if (call.actionName == "slow")
            gate.wait();
    });
    agent->loadRemote(AgentRequest(b, "shared"));
    agent->runAction(AgentRequest(a, "one"), action("slow"));
    agent->loadRemote(AgentRequest(a, "two"));
    agent->loadRemote(AgentRequest(a, "shared"));
    const Poco::UUID one = Poco::UUID(status()[0]["id"].asString());

    ASSERT_TRUE(calls.waitFor(3));  // the slow action runs

    auto stopped = std::async(std::launch::async, [&] { agent->stopSession(AgentRequest(a, "")); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
    // The connection's entries are gone at once; blur and destroy of "one" wait behind
    // its slow action, and the instance is forgotten after them.
    ASSERT_EQ(2u, status().size());
    EXPECT_EQ(0, calls.destroyed());
    gate.set();
    ASSERT_TRUE(eventually([&] { return calls.destroyed() == 2; }));

    EXPECT_EQ((std::vector<std::string>{"create", "focus", "action:slow", "blur", "destroy"}), calls.operations(one));
    for (const auto& call : calls.calls())
        if (call.operation == "blur" || call.operation == "destroy") {
            EXPECT_TRUE(call.request.connectionId.isNull() && call.request.remoteId.empty());
        }
    // The shared instance keeps running for b.
    const Json::Value instances = status();
    ASSERT_EQ(2u, instances.size());
    EXPECT_EQ("shared", instances[0]["remote"].asString());
}

TEST_F(AgentTest, StopRemoteEndsASharedInstanceOnceForAllItsConnections)
{
    addRemote("shared", true);
    addRemote("other");
    agent->start();
    for (const Poco::UUID& connection : {a, b, c})
        agent->loadRemote(AgentRequest(connection, "shared"));
    agent->loadRemote(AgentRequest(a, "other"));
    const std::string id = status()[3]["id"].asString();
    LogCapture log("Agent");
    agent->stopRemote("SHARED");
    drain();

    EXPECT_EQ((std::vector<std::string>{"create", "blur", "destroy"}), calls.operations(Poco::UUID(id)));
    int stopping = 0, shared = 0;
    for (const std::string& text : log.channel().texts()) {
        stopping += text == "stopping instance: " + id;
        shared += text == "stopping shared instance: " + id;
    }
    EXPECT_EQ(3, stopping);
    EXPECT_EQ(1, shared);
    const Json::Value instances = status();
    ASSERT_EQ(1u, instances.size());
    EXPECT_EQ("other", instances[0]["remote"].asString());
    // The connections stay: b can load the remote again and gets a new instance.
    agent->loadRemote(AgentRequest(b, "shared"));
    EXPECT_EQ(3, factory->made.load());
}

TEST_F(AgentTest, StopAllEmptiesTheTablesKeepsTheLoopAndNewLoadsGetNewIds)
{
    addRemote("one");
    addRemote("shared", true);
    agent->start();
    agent->loadRemote(AgentRequest(a, "one"));
    agent->loadRemote(AgentRequest(b, "shared"));
    const std::string before = status()[0]["id"].asString();
    agent->stopAll();

    EXPECT_EQ(0u, status().size());
    EXPECT_TRUE(agent->eventLoop().isRunning());
    EXPECT_TRUE(agent->isRunning());
    EXPECT_EQ(2, calls.destroyed());
    agent->loadRemote(AgentRequest(a, "one"));
    drain();
    EXPECT_NE(before, status()[0]["id"].asString());
    EXPECT_EQ((std::vector<std::string>{"create", "create", "blur", "destroy", "blur", "destroy", "create"}),
              calls.operations());
}

TEST_F(AgentTest, StatusListsPrivateEntriesByConnectionThenSharedOnes)
{
    addRemote("auto", true, true, true);
    addRemote("plain");
    agent->start();
    const Poco::UUID first = std::min(a, b), second = std::max(a, b);
    agent->loadRemote(AgentRequest(second, "plain"));
    agent->loadRemote(AgentRequest(first, "auto"));
    const Json::Value instances = status();
    ASSERT_EQ(4u, instances.size());
    const std::string shared = instances[0]["id"].asString();
    const std::string plain = instances[2]["id"].asString();

    Json::Value expected;
    Json::Reader().parse(R"([
        {"id": ")" + shared + R"(", "remote": "auto", "type": "Private"},
        {"id": ")" + shared + R"(", "remote": "auto", "type": "Private"},
        {"id": ")" + plain + R"(", "remote": "plain", "type": "Private"},
        {"id": ")" + shared + R"(", "remote": "auto", "type": "Shared"}])",
                         expected);
    EXPECT_EQ(expected, instances);
    agent->stop();
    EXPECT_EQ(Json::Value(Json::arrayValue), status());
}

TEST_F(AgentTest, StopThenStartLoadsTheAutomaticRemotesAfresh)
{
    addRemote("auto", false, true, true);
    addRemote("auto-off", false, false, true);
    LogCapture log("Agent");
    agent->start();
    agent->stop();
    EXPECT_FALSE(agent->isRunning());
    EXPECT_FALSE(agent->eventLoop().isRunning());
    agent->start();
    drain();

    EXPECT_EQ((std::vector<std::string>{"create", "blur", "destroy", "create"}), calls.operations());
    EXPECT_NE(calls.calls()[0].instanceId, calls.calls()[3].instanceId);
    EXPECT_TRUE(calls.calls()[3].request.connectionId.isNull());
    EXPECT_EQ("auto", calls.calls()[3].request.remoteId);
    const auto infos = log.channel().texts(Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(2, std::count(infos.begin(), infos.end(), "starting automatic: auto"));
    EXPECT_EQ(0, std::count(infos.begin(), infos.end(), "starting automatic: auto-off"));
}

TEST_F(AgentTest, FullStopAlsoEndsWhatADestroyEventLoadedMeanwhile)
{
    addRemote("first");
    addRemote("second");
    agent->start();
    calls.setHook([this](const InstanceCallLog::Call& call) {
        if (call.operation == "destroy" && call.remoteId == "first")
            agent->loadRemote(AgentRequest(a, "second"));
    });
    agent->loadRemote(AgentRequest(a, "first"));
    agent->stopAll();

    EXPECT_EQ((std::vector<std::string>{"create", "blur", "destroy", "create", "blur", "destroy"}),
              calls.operations());
    EXPECT_EQ(0u, status().size());
    EXPECT_EQ(2, calls.destroyed());
}

TEST_F(AgentTest, CallbacksReachTheirInstanceUntilItStops)
{
    addRemote("remote");
    agent->start();
    agent->loadRemote(AgentRequest(a, "remote"));
    const Poco::UUID id(status()[0]["id"].asString());
    Poco::SharedPtr<Callback> callback(new Callback(agent.get(), id));
    Callback::fire(callback, nullptr);
    Callback::cancel(callback);
    EXPECT_THROW(agent->fireCallback(nullptr, nullptr), Poco::NullPointerException);
    EXPECT_THROW(agent->cancelCallback(nullptr), Poco::NullPointerException);
    agent->stopSession(AgentRequest(a, ""));
    Callback::fire(callback, nullptr);
    drain();

    EXPECT_EQ((std::vector<std::string>{"create", "callback", "cancel", "blur", "destroy"}), calls.operations());
    for (const auto& call : calls.calls())
        if (call.operation == "callback" || call.operation == "cancel") {
            EXPECT_TRUE(call.request.connectionId.isNull());
        }
}

// Destroying an instance joins its library threads, which may be calling the agent.
TEST_F(AgentTest, InstancesAreNeverDestroyedUnderTheAgentsLock)
{
    addRemote("one");
    addRemote("shared", true);
    agent->start();
    std::atomic<int> blocked{0};
    calls.setReleaseHook([this, &blocked] {
        auto reached = std::async(std::launch::async, [this] { status(); });
        if (reached.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            ++blocked;
    });
    agent->loadRemote(AgentRequest(a, "one"));
    agent->loadRemote(AgentRequest(b, "one"));
    agent->loadRemote(AgentRequest(c, "shared"));
    agent->stopSession(AgentRequest(a, ""));
    agent->stopRemote("shared");
    agent->stopAll();
    EXPECT_EQ(3, calls.destroyed());
    EXPECT_EQ(0, blocked.load());
}

// The router hands over requests of a connection after the Manager has removed it:
// they make no instance. One that came before the removal is stopped by it.
TEST_F(AgentTest, RequestsThatReachTheAgentAfterTheirConnectionWasRemovedMakeNoInstance)
{
    addRemote("one");
    agent->start();
    server->setClientOverride(agent.get());
    Router& router = server->router();
    // b's load arrives first, then b goes; a's requests wait in the router while a goes.
    router.post(new AgentLoadNotification(AgentRequest(b, "one")));
    router.start();
    ASSERT_TRUE(calls.waitFor(1));
    router.stop();
    router.post(new AgentLoadNotification(AgentRequest(a, "one")));
    router.post(new AgentStateNotification(AgentRequest(a, "one")));
    router.post(new AgentActionNotification(AgentRequest(a, "one"), action("next")));
    server->manager().removeConnection(a);
    server->manager().removeConnection(b);
    // c, still connected, marks the end of what the router had.
    router.post(new AgentLoadNotification(AgentRequest(c, "one")));
    router.start();
    ASSERT_TRUE(eventually([&] { return calls.destroyed() == 1 && calls.calls().size() == 4; }));
    router.stop();
    server->setClientOverride(nullptr);

    EXPECT_EQ(2, factory->made.load());
    const Json::Value instances = status();
    ASSERT_EQ(1u, instances.size());
    const auto all = calls.calls();
    EXPECT_EQ(c, all.back().request.connectionId);
    EXPECT_EQ((std::vector<std::string>{"create", "blur", "destroy", "create"}), calls.operations());
    for (const auto& call : all)
        EXPECT_NE(a, call.request.connectionId);
}

// A script that computes without end: the loop gives up on it after the budget and a
// few seconds, a full stop still blurs and destroys every other instance, and the agent
// serves again on a new event-loop thread.
TEST_F(AgentTest, FullStopGivesUpOnlyOnAStuckScriptAndTheAgentServesAgain)
{
    engine.config().set("advanced.script-timeout", 100);
    addRemote("spin");
    addRemote("other");
    // Captured before the loop thread runs: swapping a logger's channel under it races.
    LogCapture loopLog("EventLoop");
    agent->start();
    auto released = std::make_shared<std::atomic<bool>>(false);
    calls.setHook([released](const InstanceCallLog::Call& call) {
        if (call.actionName == "spin")
            while (!released->load()) {
            }
    });
    agent->runAction(AgentRequest(a, "spin"), action("spin"));
    agent->loadRemote(AgentRequest(b, "other"));
    ASSERT_TRUE(calls.waitFor(2));
    const Poco::UUID spinning = calls.calls()[0].instanceId;

    auto stopped = std::async(std::launch::async, [&] { agent->stopAll(); });
    // The stop gives up once the spin has computed the budget and its grace (3.1 s), however
    // long a loaded machine takes for that: the spin is all this process computes.
    const std::chrono::milliseconds limit(ScriptLimits::configured().watchLimitMs());
    ASSERT_TRUE(eventuallyWithinCpu(
        [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        limit + std::chrono::seconds(3)));
    const auto errors = loopLog.channel().texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(1u, errors.size()) << ::testing::PrintToString(loopLog.channel().texts());
    EXPECT_NE(std::string::npos, errors[0].find(spinning.toString() + " (spin)")) << errors[0];
    EXPECT_EQ(0u, status().size());
    EXPECT_TRUE(agent->eventLoop().isRunning());
    // Only the entry that refuses the stuck instance for good.
    EXPECT_EQ(1u, agent->eventLoop().instanceEntries());

    agent->runAction(AgentRequest(b, "other"), action("again"));
    ASSERT_TRUE(eventually([&] { return calls.operations().back() == "action:again"; }));
    // Freed at last, the stuck script's thread runs nothing more of the old queue.
    *released = true;
    // The stuck thread records its call once let go; only then does the test end, since
    // it reaches the test's call log.
    ASSERT_TRUE(eventually([&] { return calls.operations(spinning).size() == 3u; }));
    agent->stop();
    std::set<Poco::UUID> others;
    for (const auto& call : calls.calls())
        if (call.instanceId != spinning)
            others.insert(call.instanceId);
    ASSERT_EQ(2u, others.size());
    for (const Poco::UUID& id : others) {
        const std::vector<std::string> operations = calls.operations(id);
        ASSERT_FALSE(operations.empty());
        EXPECT_EQ("create", operations.front());
        EXPECT_EQ((std::vector<std::string>{"blur", "destroy"}),
                  std::vector<std::string>(operations.end() - 2, operations.end()));
    }
    EXPECT_EQ((std::vector<std::string>{"create", "focus", "action:spin"}), calls.operations(spinning));
}

TEST_F(AgentTest, FullStopWaitsTheScriptBudgetAndAFewSeconds)
{
    const struct
    {
        Json::Value setting;
        long expected;
    } cases[] = {
        {Json::Value(), 13000},
        {Json::Value(200), 3200},
        {Json::Value(0), 5000},
        {Json::Value("soon"), 13000},
        // One reader with the script guard: a negative budget is the default one there too.
        {Json::Value(-5), 13000},
        {Json::Value("250"), 3250},
    };
    for (const auto& each : cases) {
        if (each.setting.isNull())
            engine.config().remove("advanced.script-timeout");
        else
            engine.config().set("advanced.script-timeout", each.setting);
        EXPECT_EQ(each.expected, agent->stopLimit().count()) << each.setting.toStyledString();
    }
}

}  // namespace
