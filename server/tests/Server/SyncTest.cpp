#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <Poco/Message.h>

#include "Fakes/CapturingChannel.h"
#include "Server/ConnectionFixture.h"

namespace {

class SyncTest : public ConnectionFixture
{
protected:
    SyncTest() : client(authenticatedClient()) {}

    static Packet request(int code)
    {
        Packet packet;
        packet.setAction(static_cast<char>(code)).setSource("phone");
        return packet;
    }

    static Packet withListHash(Packet packet, std::int32_t hash)
    {
        RemoteList list;
        list.setHash(hash);
        return packet.setRemotes(list);
    }

    static Layout cached(const std::string& id, std::int32_t hash)
    {
        Layout layout;
        layout.setID(id).setHash(hash);
        return layout;
    }

    std::unique_ptr<ScriptedClient> client;
};

TEST_F(SyncTest, SyncRemotesSendsTheListOnlyWhenTheClientHashIsStale)
{
    const std::int32_t current = remotes().getRemoteListHash();

    const Packet fresh = client->request(withListHash(request(2), current)).packet;
    EXPECT_EQ(2, fresh.getAction());
    EXPECT_EQ(2, fresh.getResponse());
    EXPECT_FALSE(fresh.hasRemotes());

    for (const Packet& stale : {withListHash(request(2), current + 1), request(2), request(2).setRemotes(RemoteList())})
    {
        const Packet reply = client->request(stale).packet;
        ASSERT_TRUE(reply.hasRemotes());
        EXPECT_EQ(current, reply.getRemotes().getHash());
        ASSERT_EQ(2u, reply.getRemotes().getRemotes().size());
        EXPECT_EQ("Alpha", reply.getRemotes().getRemotes()[0].getName());
    }
}

TEST_F(SyncTest, SyncLayoutComparesTheClientsLayoutHash)
{
    const std::int32_t current = remotes().getLayoutHash("Demo.Alpha");

    Packet same = request(8).setID("Demo.Alpha");
    same.setLayout(cached("Demo.Alpha", current));
    const Packet unchanged = client->request(same).packet;
    EXPECT_EQ(8, unchanged.getResponse());
    EXPECT_EQ("Demo.Alpha", unchanged.getID());
    EXPECT_FALSE(unchanged.hasLayout());

    Packet stale = request(8).setID("demo.alpha");  // ids match without case
    stale.setLayout(cached("Demo.Alpha", current - 1));
    const Packet changed = client->request(stale).packet;
    ASSERT_TRUE(changed.hasLayout());
    EXPECT_EQ(current, changed.getLayout().getHash());
    EXPECT_EQ(1u, changed.getLayout().getControls().size());
}

TEST_F(SyncTest, SyncLayoutWithoutIdOrForUnknownRemoteGetsNoReply)
{
    LogCapture log("Connection");
    addRemote("Demo.Off", "Off", false);
    bool replied = true;
    client->request(request(8), &replied);
    EXPECT_FALSE(replied);
    client->request(request(8).setID("Nope"), &replied);
    EXPECT_FALSE(replied);
    client->request(request(8).setID("Demo.Off"), &replied);
    EXPECT_FALSE(replied);
    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    EXPECT_TRUE(contains(errors, "Expected layout request ID"));
    EXPECT_TRUE(contains(errors, "unknown or missing remote: Nope"));
    EXPECT_TRUE(contains(errors, "remote is disabled"));
    EXPECT_TRUE(contains(log.channel().texts(), "phone: syncing layout (Nope)"));
}

TEST_F(SyncTest, SyncRemotesAndLayoutsSendsWhatChanged)
{
    LogCapture log("Connection");
    const std::int32_t listHash = remotes().getRemoteListHash();
    const std::int32_t alpha = remotes().getLayoutHash("Demo.Alpha");
    const std::int32_t beta = remotes().getLayoutHash("Demo.Beta");

    // Nothing changed: no Remotes, an empty (present) Layouts, the state hash.
    Packet same = withListHash(request(9), listHash);
    same.setLayouts({cached("Demo.Alpha", alpha), cached("Demo.Beta", beta)});
    const Packet quiet = client->request(same).packet;
    EXPECT_EQ(9, quiet.getResponse());
    EXPECT_EQ(remotes().getStateHash(), quiet.getHash());
    EXPECT_FALSE(quiet.hasRemotes());
    EXPECT_TRUE(quiet.hasLayouts());
    EXPECT_TRUE(quiet.getLayouts().empty());
    EXPECT_TRUE(contains(log.channel().texts(), "phone: syncing same remotes (0 layouts)"));

    // One stale layout: only its entry.
    same.setLayouts({cached("Demo.Alpha", alpha), cached("Demo.Beta", beta + 1)});
    const Packet one = client->request(same).packet;
    ASSERT_EQ(1u, one.getLayouts().size());
    EXPECT_EQ("Demo.Beta", one.getLayouts()[0].getID());

    // An empty list, or none at all, and a stale list: everything.
    for (Packet full : {request(9).setLayouts({}), request(9)})
    {
        const Packet reply = client->request(full).packet;
        EXPECT_TRUE(reply.hasRemotes());
        EXPECT_EQ(2u, reply.getLayouts().size());
    }
    EXPECT_TRUE(contains(log.channel().texts(), "phone: syncing new remotes (2 layouts)"));
}

TEST_F(SyncTest, SyncHashAnswersTheStateHashAlsoForAnEmptyRegistry)
{
    EXPECT_EQ(remotes().getStateHash(), client->request(request(10)).packet.getHash());
    remotes().clear();
    const Packet reply = client->request(request(10)).packet;
    EXPECT_EQ(10, reply.getResponse());
    EXPECT_EQ(408, reply.getHash());
}

TEST_F(SyncTest, FastCapabilityUpdatesBothRecordsAndLaterHandshakes)
{
    Packet fast = request(11);
    Capabilities caps;
    caps.setFast(true);
    fast.setCapabilities(caps);
    const Packet reply = client->request(fast).packet;
    EXPECT_EQ(11, reply.getResponse());
    EXPECT_TRUE(reply.getCapabilities().getFast());
    EXPECT_TRUE(reply.getCapabilities().hasBusiness());
    EXPECT_TRUE(client->handshake().packet.getCapabilities().getFast());

    // Without Fast nothing changes, and the reply still comes.
    EXPECT_TRUE(client->request(request(11)).packet.getCapabilities().getFast());
    caps.setFast(false);
    EXPECT_FALSE(client->request(request(11).setCapabilities(caps)).packet.getCapabilities().getFast());
}

TEST_F(SyncTest, RequestLinesKeepTheirTextsPrioritiesAndSources)
{
    Capabilities fast;
    fast.setFast(true);
    const struct
    {
        Packet request;
        const char* logger;
        std::string text;
    } cases[] = {
        {request(10), "Connection", "phone: syncing hash (" + std::to_string(remotes().getStateHash()) + ")"},
        {request(2), "Connection", "phone: syncing remotes"},
        {request(11).setCapabilities(fast), "Connection", "phone: updating fast capability (true)"},
        {request(3).setID("Demo.Alpha"), "Session", "phone: loading (Demo.Alpha)"},
        {request(5).setID("Ghost"), "Session", "phone: updating (Ghost)"},
        {request(4).setID("Ghost"), "Session", "phone: unloading (Ghost)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        LogCapture log(c.logger);
        client->request(c.request);
        const std::vector<Poco::Message> messages = log.channel().messages();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.text, messages[0].getText());
        EXPECT_EQ(Poco::Message::PRIO_INFORMATION, messages[0].getPriority());
        EXPECT_EQ(c.logger, messages[0].getSource());

        // Below its priority nothing reaches the channel.
        Poco::Logger::get(c.logger).setLevel(Poco::Message::PRIO_WARNING);
        client->request(c.request);
        EXPECT_EQ(1u, log.channel().messages().size());
    }
}

// ---- sessions ----

TEST_F(SyncTest, LoadReplyCarriesTheLayoutOnlyWhenStaleAndReachesTheAgent)
{
    const std::int32_t current = remotes().getLayoutHash("Demo.Alpha");
    Packet load = request(3).setID("Demo.Alpha");
    const Packet full = client->request(load).packet;
    EXPECT_EQ(3, full.getAction());
    EXPECT_EQ(3, full.getResponse());
    EXPECT_EQ("Demo.Alpha", full.getID());
    ASSERT_TRUE(full.hasLayout());
    EXPECT_EQ(current, full.getLayout().getHash());

    load.setLayout(cached("Demo.Alpha", current));
    EXPECT_FALSE(client->request(load).packet.hasLayout());

    ASSERT_TRUE(agent.waitFor(2));
    const auto calls = agent.calls();
    EXPECT_EQ("load", calls[1].operation);
    EXPECT_EQ(client->id(), calls[1].request.connectionId);
    EXPECT_EQ("Demo.Alpha", calls[1].request.remoteId);
    EXPECT_EQ("", calls[1].request.userName);
}

TEST_F(SyncTest, LoadOfUnknownRemoteIsNotAnsweredNorPosted)
{
    LogCapture log("Connection");
    bool replied = true;
    client->request(request(3).setID("Ghost"), &replied);
    EXPECT_FALSE(replied);
    client->request(request(3), &replied);  // no ID
    EXPECT_FALSE(replied);
    EXPECT_TRUE(contains(log.channel().texts(), "unknown or missing remote: Ghost"));
    EXPECT_TRUE(contains(log.channel().texts(), "Expected load request ID"));

    // A later request proves that nothing was posted for the failed ones.
    client->request(request(5).setID("Ghost"));
    ASSERT_TRUE(agent.waitFor(1));
    EXPECT_EQ("state", agent.calls()[0].operation);
}

TEST_F(SyncTest, StateAndUnloadAreAnsweredAsStateAndPostedInOrder)
{
    for (int code : {5, 4})
    {
        const Packet reply = client->request(request(code).setID("Ghost")).packet;
        EXPECT_EQ(5, reply.getAction());
        EXPECT_EQ(5, reply.getResponse());
        EXPECT_EQ("Ghost", reply.getID());
    }
    ASSERT_TRUE(agent.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"state", "unload"}), agent.operations());
    for (const auto& call : agent.calls())
    {
        EXPECT_EQ(client->id(), call.request.connectionId);
        EXPECT_EQ("Ghost", call.request.remoteId);
    }
}

TEST_F(SyncTest, ActionReachesTheAgentOnTheRouterThread)
{
    std::thread::id agentThread;
    agent.setHook([&](const RecordingAgentClient::Call&) { agentThread = std::this_thread::get_id(); });

    Packet packet = request(7).setID("Demo.Alpha");
    Action run;
    run.setName("play").setTarget(".");
    packet.setRun(run);
    Layout ignored;
    Control control;
    control.setOnAction(Action().setName("legacy"));
    ignored.setControls({control});
    packet.setLayout(ignored);  // a Layout beside Run is ignored
    bool replied = true;
    client->request(packet, &replied);
    EXPECT_FALSE(replied);

    ASSERT_TRUE(agent.waitFor(1));
    const auto calls = agent.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("action", calls[0].operation);
    EXPECT_EQ("play", calls[0].action.getName());
    EXPECT_EQ("Demo.Alpha", calls[0].request.remoteId);
    EXPECT_EQ(client->id(), calls[0].request.connectionId);
    EXPECT_NE(std::this_thread::get_id(), agentThread);
}

TEST_F(SyncTest, LegacyActionPostsEveryTopLevelOnActionInOrder)
{
    LogCapture log("Session");
    Control first, second, third, child;
    first.setOnAction(Action().setName("one"));
    child.setOnAction(Action().setName("child"));
    second.setChildren({child});
    third.setOnAction(Action().setName("three"));
    Layout layout;
    layout.setControls({first, second, third});
    client->request(request(7).setID("Demo.Beta").setLayout(layout));

    ASSERT_TRUE(agent.waitFor(2));
    ASSERT_EQ(2u, agent.calls().size());
    EXPECT_EQ("one", agent.calls()[0].action.getName());
    EXPECT_EQ("three", agent.calls()[1].action.getName());
    EXPECT_EQ(2u, log.channel().texts(Poco::Message::PRIO_TRACE).size());
}

TEST_F(SyncTest, InputActionsAreNotTraced)
{
    LogCapture log("Session");
    Action run;
    run.setName("move");
    for (const char* id : {"Core.Input", "Quastor.Basic Input", "core.input"})
        client->request(request(7).setID(id).setRun(run));
    ASSERT_TRUE(agent.waitFor(3));
    const auto traces = log.channel().texts(Poco::Message::PRIO_TRACE);
    ASSERT_EQ(1u, traces.size());
    EXPECT_EQ("phone: action (core.input)", traces[0]);
}

TEST_F(SyncTest, OtherCodesAreRejectedBySessions)
{
    LogCapture log("Session");
    for (int code : {6, 12, -3})
    {
        bool replied = true;
        client->request(request(code).setID("Demo.Alpha"), &replied);
        EXPECT_FALSE(replied) << code;
    }
    EXPECT_EQ(3u, log.channel().texts(Poco::Message::PRIO_ERROR).size());
    EXPECT_TRUE(contains(log.channel().texts(), "phone: unexpected request"));
}

TEST_F(SyncTest, EachSourceGetsItsOwnSession)
{
    for (const char* source : {"phone", "Phone", "watch"})
    {
        Packet packet = request(5).setID("x");
        packet.setSource(source);
        client->request(packet);
    }
    Packet noSource;
    noSource.setAction(5).setID("x");
    client->request(noSource);

    Json::Value root;
    manager().status(root);
    EXPECT_EQ(4, root["connections"][0]["sessions"].asInt());
}

TEST_F(SyncTest, UserNameTravelsWithTheAgentRequest)
{
    config().set("security.mode", "users");
    Json::Value users(Json::arrayValue);
    Json::Value bob;
    bob["username"] = "bob";
    bob["password"] = "pw";
    users.append(bob);
    config().set("security.users", users);
    client->handshake();
    EXPECT_EQ(1, client->authenticate("bob:pw").packet.getSecurity());
    client->request(request(5).setID("Demo.Alpha"));
    ASSERT_TRUE(agent.waitFor(1));
    EXPECT_EQ("bob", agent.calls()[0].request.userName);
}

} // namespace
