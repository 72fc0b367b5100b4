#include "Server/AgentClient.h"
#include "Server/AgentServer.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "App/Engine.h"
#include "Fakes/CapturingAgentServer.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/ClientFrames.h"
#include "Fakes/Eventually.h"
#include "Fakes/RecordingAgentClient.h"
#include "Server/Agent.h"
#include "Server/ConnectionFixture.h"
#include "Server/Manager.h"
#include "Server/Server.h"

namespace {

using client_frames::decodeFrame;
using client_frames::frameOf;

// The server end with the listener that this system never opens (wildcard, port 0).
class ListeningAgentServer : public AgentServer
{
public:
    using AgentServer::AgentServer;
    // Stopped before its type changes under the reactor thread's virtual calls.
    ~ListeningAgentServer() override { stop(); }
    int listenAnywhere()
    {
        listen(0);
        return boundPort();
    }

    // Agents that requests may go to: the base lists a client a moment before it is one.
    std::atomic<int> accepted{0};

protected:
    void clientAccepted(Poco::Net::StreamSocket& socket, const Poco::UUID& id) override
    {
        AgentServer::clientAccepted(socket, id);
        ++accepted;
    }
};

// The agent end with its link attached by the test.
class AttachableAgentClient : public AgentClient
{
public:
    using AgentClient::AgentClient;
    // Stopped before its type changes under the reactor thread's virtual calls.
    ~AttachableAgentClient() override { stop(); }
    using AgentClient::attachLink;
};

// The far side of a link, played through a blocking socket.
class RawPeer
{
public:
    explicit RawPeer(const Poco::Net::StreamSocket& socket) : _socket(socket)
    {
        _socket.setReceiveTimeout(Poco::Timespan(5, 0));
    }
    explicit RawPeer(int port) : RawPeer(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port))) {}

    void send(const Packet& packet)
    {
        const ByteVector frame = frameOf(packet);
        _socket.sendBytes(frame.data(), static_cast<int>(frame.size()));
    }

    // The next whole frame, length prefix included; throws at the time-out or the end.
    ByteVector frame()
    {
        ByteVector frame;
        while (!client_frames::takeFrame(_pending, frame)) {
            char data[4096];
            const int n = _socket.receiveBytes(data, sizeof(data));
            if (n <= 0)
                throw Poco::IOException("link closed");
            _pending.insert(_pending.end(), data, data + n);
        }
        return frame;
    }

    // True when the other side ends the link (bytes before the end are skipped).
    bool closedByOtherSide()
    {
        try {
            char data[4096];
            while (_socket.receiveBytes(data, sizeof(data)) > 0) {
            }
            return true;
        } catch (Poco::TimeoutException&) {
            return false;
        } catch (Poco::Exception&) {
            return true;
        }
    }

    bool nothingWaiting() { return _pending.empty() && _socket.available() == 0; }

    void close() { _socket.close(); }

private:
    Poco::Net::StreamSocket _socket;
    ByteVector _pending;
};

const Poco::UUID kConnection("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

Action sampleAction()
{
    Action action;
    action.setName("press").setTarget("b1").setDestination("");
    return action;
}

Layout sampleLayout()
{
    Control button;
    button.setID("b1").setText("Play");
    Layout layout;
    layout.setHash(7).setControls({button});
    return layout;
}

// Byte-exact comparison of records: their plain encodings.
ByteVector bytesOf(const Action& action)
{
    return frameOf(Packet().setRun(action));
}
ByteVector bytesOf(const Layout& layout)
{
    return frameOf(Packet().setLayout(layout));
}

// Both ends run against one Server (never started) whose getClient and getServer are
// a recording agent and a capturing client side.
class AgentLinkTest : public ::testing::Test
{
protected:
    AgentLinkTest()
    {
        disableInterfaces(engine.config());
        server = std::make_unique<Server>(engine);
        server->setClientOverride(&agent);
        server->setServerOverride(&clients);
    }
    ~AgentLinkTest() override
    {
        server->setClientOverride(nullptr);
        server->setServerOverride(nullptr);
    }

    // A connected pair on loopback: one end attached to `link`, the other returned.
    std::unique_ptr<RawPeer> attach(AttachableAgentClient& link)
    {
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        Poco::Net::StreamSocket near(listener.address());
        link.attachLink(listener.acceptConnection());
        return std::make_unique<RawPeer>(near);
    }

    Engine engine;
    std::unique_ptr<Server> server;
    RecordingAgentClient agent;
    CapturingAgentServer clients;
};

// The ports this process listens on, from the kernel's socket tables.
std::set<int> listeningPortsOfThisProcess()
{
    std::set<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[256];
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            const std::string link(target, static_cast<std::size_t>(n));
            if (link.compare(0, 8, "socket:[") == 0)
                inodes.insert(link.substr(8, link.size() - 9));
        }
        closedir(dir);
    }
    std::set<int> ports;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode) != 0)
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

TEST_F(AgentLinkTest, StartingTheServerOpensNoPortForTheLink)
{
    const std::set<int> before = listeningPortsOfThisProcess();
    for (int mode : {0, 1, 2}) {
        server->start(mode);
        EXPECT_EQ(before, listeningPortsOfThisProcess()) << "mode " << mode;
        EXPECT_EQ(InterfaceState::NotSupported, server->agentServer().getState());
        EXPECT_EQ("", server->agentServer().getError());
        EXPECT_EQ(0, server->agentServer().boundPort());
        EXPECT_FALSE(server->agentClient().isRunning());
        server->setClientOverride(nullptr);
        EXPECT_EQ(static_cast<IAgentClient*>(&server->agent()), &server->getClient());
        server->setServerOverride(nullptr);
        EXPECT_EQ(static_cast<IAgentServer*>(&server->manager()), &server->getServer());
        server->setClientOverride(&agent);
        server->setServerOverride(&clients);
        server->stop();
        EXPECT_EQ(InterfaceState::NotSupported, server->agentServer().getState());
    }
}

TEST_F(AgentLinkTest, WithoutAnAgentEachRequestLogsNoClients)
{
    LogCapture log("AgentServer");
    AgentServer link(*server);
    link.loadRemote(AgentRequest(kConnection, "r"));
    link.unloadRemote(AgentRequest(kConnection, "r"));
    link.runAction(AgentRequest(kConnection, "r"), sampleAction());
    link.stateRemote(AgentRequest(kConnection, "r"));
    link.sendUpdate(AgentRequest(kConnection, "r"), sampleLayout());
    link.stopSession(AgentRequest(kConnection, "r"));
    link.stopRemote("r");
    link.stopAll();
    EXPECT_EQ(std::vector<std::string>(8, "no clients"), log.channel().texts(Poco::Message::PRIO_INFORMATION));
}

TEST_F(AgentLinkTest, EachRequestBecomesItsPacket)
{
    ListeningAgentServer link(*server);
    RawPeer peer(link.listenAnywhere());
    ASSERT_TRUE(eventually([&] { return link.accepted == 1; }));

    const AgentRequest request(kConnection, "Demo.Alpha", "alice");
    // The server's own request: null connection id, empty texts still present.
    const AgentRequest own(Poco::UUID::null(), "", "");
    const std::string session = kConnection.toString();
    const std::string nullSession = "00000000-0000-0000-0000-000000000000";
    struct Case
    {
        const char* name;
        std::function<void()> call;
        Packet expected;
    };
    const std::vector<Case> cases = {
        {"load", [&] { link.loadRemote(request); },
         Packet().setAction(3).setID("Demo.Alpha").setPassword("alice").setSession(session)},
        {"load of the server", [&] { link.loadRemote(own); },
         Packet().setAction(3).setID("").setPassword("").setSession(nullSession)},
        {"unload", [&] { link.unloadRemote(request); },
         Packet().setAction(4).setID("Demo.Alpha").setPassword("alice").setSession(session)},
        {"action", [&] { link.runAction(request, sampleAction()); },
         Packet().setAction(7).setID("Demo.Alpha").setPassword("alice").setSession(session).setRun(sampleAction())},
        {"state", [&] { link.stateRemote(request); },
         Packet().setAction(5).setID("Demo.Alpha").setPassword("alice").setSession(session)},
        {"update", [&] { link.sendUpdate(request, sampleLayout()); },
         Packet().setAction(11).setID("Demo.Alpha").setPassword("alice").setSession(session).setLayout(sampleLayout())},
        {"stop session", [&] { link.stopSession(request); },
         Packet().setAction(12).setID("Demo.Alpha").setPassword("alice").setSession(session)},
        {"stop remote", [&] { link.stopRemote("Demo.Alpha"); }, Packet().setAction(12).setID("Demo.Alpha")},
        {"stop remote, empty id", [&] { link.stopRemote(""); }, Packet().setAction(12).setID("")},
        {"stop all", [&] { link.stopAll(); }, Packet().setAction(12)},
    };
    for (const Case& c : cases) {
        c.call();
        const ByteVector frame = peer.frame();
        EXPECT_EQ(frameOf(c.expected), frame) << c.name;
        EXPECT_EQ(frameOf(c.expected), frameOf(decodeFrame(frame))) << c.name;
    }
}

TEST_F(AgentLinkTest, APacketOfTheAgentReachesItsConnectionUnchanged)
{
    LogCapture log("AgentServer");
    ListeningAgentServer link(*server);
    RawPeer peer(link.listenAnywhere());
    Packet update;
    update.setAction(5).setResponse(5).setID("Demo.Alpha").setSession(kConnection.toString()).setLayout(sampleLayout());
    Packet answer;
    answer.setAction(7).setResponse(7).setSession(kConnection.toString()).setRun(sampleAction()).setSource("agent");
    peer.send(update);
    peer.send(answer);
    ASSERT_TRUE(eventually([&] { return clients.sent().size() == 2; }));
    const auto sent = clients.sent();
    EXPECT_EQ(kConnection, sent[0].first);
    EXPECT_EQ(frameOf(update), frameOf(sent[0].second));
    EXPECT_EQ(kConnection, sent[1].first);
    EXPECT_EQ(frameOf(answer), frameOf(sent[1].second));
    EXPECT_EQ(1u, link.numClients());
    EXPECT_TRUE(contains(log.channel().texts(), "accepted"));
}

TEST_F(AgentLinkTest, APacketWithoutAConnectionIdEndsTheAgentsLink)
{
    struct Case
    {
        const char* name;
        Packet packet;
    };
    const std::vector<Case> cases = {
        {"no Session", Packet().setAction(5).setResponse(5).setID("Demo.Alpha")},
        {"empty Session", Packet().setAction(5).setSession("")},
        {"Session no UUID", Packet().setAction(5).setSession("not-a-connection-id")},
    };
    for (const Case& c : cases) {
        LogCapture log("AgentServer");
        ListeningAgentServer link(*server);
        RawPeer peer(link.listenAnywhere());
        ASSERT_TRUE(eventually([&] { return link.numClients() == 1; })) << c.name;
        peer.send(c.packet);
        EXPECT_TRUE(peer.closedByOtherSide()) << c.name;
        ASSERT_TRUE(eventually([&] { return link.numClients() == 0; })) << c.name;
        // The link leaves the client list before it logs its end.
        EXPECT_TRUE(eventually([&] { return contains(log.channel().texts(), "stopped"); })) << c.name;
        log.channel().clear();
        link.stopAll();
        EXPECT_EQ(std::vector<std::string>{"no clients"}, log.channel().texts()) << c.name;
    }
    EXPECT_TRUE(clients.sent().empty());
}

// Requests go to the agent accepted last; the one that ends leaves the list,
// whatever its place in it.
TEST_F(AgentLinkTest, RequestsGoToTheLatestAgentThatIsStillThere)
{
    LogCapture log("AgentServer");
    ListeningAgentServer link(*server);
    const int port = link.listenAnywhere();
    RawPeer first(port);
    ASSERT_TRUE(eventually([&] { return link.accepted == 1; }));
    RawPeer second(port);
    ASSERT_TRUE(eventually([&] { return link.accepted == 2; }));

    link.stopRemote("a");
    EXPECT_EQ(frameOf(Packet().setAction(12).setID("a")), second.frame());
    EXPECT_TRUE(first.nothingWaiting());

    first.close();  // the earlier agent ends first
    ASSERT_TRUE(eventually([&] { return link.numClients() == 1; }));
    link.stopRemote("b");
    EXPECT_EQ(frameOf(Packet().setAction(12).setID("b")), second.frame());

    second.close();
    ASSERT_TRUE(eventually([&] { return link.numClients() == 0; }));
    log.channel().clear();
    link.stopAll();
    EXPECT_EQ(std::vector<std::string>{"no clients"}, log.channel().texts());
}

// A link whose report of an agent's end waits for the test first: the window in which
// a request may come while the end is being recorded.
class PausingAgentServer : public ListeningAgentServer
{
public:
    using ListeningAgentServer::ListeningAgentServer;
    ~PausingAgentServer() override
    {
        released = true;
        stop();
    }

    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};

protected:
    void clientStopped(const Poco::UUID& id) override
    {
        entered = true;
        eventually([&] { return released.load(); }, std::chrono::seconds(30));
        AgentServer::clientStopped(id);
    }
};

TEST_F(AgentLinkTest, ARequestWhileAnAgentsEndIsRecordedFindsItListedOrNoAgentAtAll)
{
    LogCapture log("AgentServer");
    PausingAgentServer link(*server);
    RawPeer agent(link.listenAnywhere());
    ASSERT_TRUE(eventually([&] { return link.numClients() == 1; }));
    agent.close();
    ASSERT_TRUE(eventually([&] { return link.entered.load(); }));
    // The agent is still in the list while its end is recorded: a request then is
    // dropped with it, never silently while the list says no agent is there.
    const std::size_t listed = link.numClients();
    log.channel().clear();
    link.stopAll();
    EXPECT_TRUE(listed == 1 || log.channel().texts() == std::vector<std::string>{"no clients"}) << listed;
    link.released = true;
    ASSERT_TRUE(eventually([&] { return link.numClients() == 0; }));
    log.channel().clear();
    link.stopAll();
    EXPECT_EQ(std::vector<std::string>{"no clients"}, log.channel().texts());
}

TEST_F(AgentLinkTest, FramesReachTheLocalAgentAsRequests)
{
    AttachableAgentClient link(*server);
    auto peer = attach(link);
    EXPECT_TRUE(link.isRunning());
    const std::string session = kConnection.toString();
    struct Case
    {
        const char* name;
        Packet packet;
        std::string operation;
        AgentRequest request;
        ByteVector record;  // the action's or layout's bytes
        std::string remoteId;
    };
    const std::vector<Case> cases = {
        {"load", Packet().setAction(3).setSession(session).setID("Demo.Alpha").setPassword("alice"), "load",
         AgentRequest(kConnection, "Demo.Alpha", "alice"), {}, ""},
        {"load without Session", Packet().setAction(3).setID("Demo.Alpha").setPassword("alice"), "load",
         AgentRequest(Poco::UUID::null(), "", ""), {}, ""},
        {"unload without Password", Packet().setAction(4).setSession(session).setID("Demo.Alpha"), "unload",
         AgentRequest(kConnection, "Demo.Alpha", ""), {}, ""},
        {"state without ID", Packet().setAction(5).setSession(session).setPassword("alice"), "state",
         AgentRequest(kConnection, "", ""), {}, ""},
        {"action", Packet().setAction(7).setSession(session).setID("Demo.Alpha").setRun(sampleAction()), "action",
         AgentRequest(kConnection, "Demo.Alpha", ""), bytesOf(sampleAction()), ""},
        {"action without Run", Packet().setAction(7).setSession(session).setID("Demo.Alpha"), "action",
         AgentRequest(kConnection, "Demo.Alpha", ""), bytesOf(Action()), ""},
        {"update", Packet().setAction(11).setSession(session).setID("Demo.Alpha").setLayout(sampleLayout()), "update",
         AgentRequest(kConnection, "Demo.Alpha", ""), bytesOf(sampleLayout()), ""},
        {"update without Layout", Packet().setAction(11).setSession(session).setID("Demo.Alpha"), "update",
         AgentRequest(kConnection, "Demo.Alpha", ""), bytesOf(Layout()), ""},
        {"stop with Session and ID", Packet().setAction(12).setSession(session).setID("Demo.Alpha").setPassword("alice"),
         "stopSession", AgentRequest(kConnection, "", ""), {}, ""},
        {"stop with an empty ID", Packet().setAction(12).setID(""), "stopRemote", AgentRequest(), {}, ""},
        {"stop with ID", Packet().setAction(12).setID("Demo.Beta"), "stopRemote", AgentRequest(), {}, "Demo.Beta"},
        {"stop with neither", Packet().setAction(12), "stopAll", AgentRequest(), {}, ""},
    };
    for (const Case& c : cases)
        peer->send(c.packet);
    ASSERT_TRUE(agent.waitFor(cases.size()));
    const auto calls = agent.calls();
    ASSERT_EQ(cases.size(), calls.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const RecordingAgentClient::Call& call = calls[i];
        EXPECT_EQ(c.operation, call.operation) << c.name;
        EXPECT_EQ(c.request.connectionId, call.request.connectionId) << c.name;
        EXPECT_EQ(c.request.remoteId, call.request.remoteId) << c.name;
        EXPECT_EQ(c.request.userName, call.request.userName) << c.name;
        EXPECT_EQ(c.remoteId, call.remoteId) << c.name;
        if (c.operation == "action") {
            EXPECT_EQ(c.record, bytesOf(call.action)) << c.name;
        }
        if (c.operation == "update") {
            EXPECT_EQ(c.record, bytesOf(call.layout)) << c.name;
        }
    }
}

TEST_F(AgentLinkTest, UnknownCodesAndBadSessionsEndTheLink)
{
    struct Case
    {
        const char* name;
        Packet packet;
    };
    const std::vector<Case> cases = {
        {"6", Packet().setAction(6).setSession(kConnection.toString()).setID("r")},
        {"8", Packet().setAction(8).setSession(kConnection.toString()).setID("r")},
        {"9", Packet().setAction(9).setSession(kConnection.toString()).setID("r")},
        {"10", Packet().setAction(10).setSession(kConnection.toString()).setID("r")},
        {"no Action", Packet().setSession(kConnection.toString()).setID("r")},
        {"Session no UUID", Packet().setAction(3).setSession("connection-7").setID("r")},
    };
    for (const Case& c : cases) {
        AttachableAgentClient link(*server);
        auto peer = attach(link);
        peer->send(c.packet);
        EXPECT_TRUE(peer->closedByOtherSide()) << c.name;
        // Nothing reconnects, and the agent side keeps this end until it stops.
        EXPECT_TRUE(link.isRunning()) << c.name;
        link.stop();
    }
    EXPECT_TRUE(agent.calls().empty());
}

TEST_F(AgentLinkTest, AnOutgoingPacketCarriesItsConnectionIdAsSession)
{
    AttachableAgentClient link(*server);
    auto peer = attach(link);
    Packet answer;
    answer.setAction(7).setResponse(7).setSession("stale").setID("Demo.Alpha").setRun(sampleAction());
    link.sendFromConnection(kConnection, answer);
    Packet expected = answer;
    expected.setSession(kConnection.toString());
    EXPECT_EQ(frameOf(expected), peer->frame());
    EXPECT_EQ("stale", answer.getSession());  // the caller's packet stays as it was
}

// Event-loop and reactor threads write at once: every frame arrives whole.
TEST_F(AgentLinkTest, ConcurrentSendsNeverInterleave)
{
    AttachableAgentClient link(*server);
    auto peer = attach(link);
    constexpr int kThreads = 4;
    constexpr int kPackets = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&link, t] {
            Packet packet;
            packet.setAction(5).setResponse(5).setID(std::string(1000 + t * 300, static_cast<char>('a' + t)));
            for (int i = 0; i < kPackets; ++i)
                link.sendFromConnection(kConnection, packet);
        });
    std::vector<int> counts(kThreads, 0);
    for (int i = 0; i < kThreads * kPackets; ++i) {
        const Packet packet = decodeFrame(peer->frame());
        const int t = packet.getID().empty() ? -1 : packet.getID()[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(std::string(1000 + t * 300, static_cast<char>('a' + t)), packet.getID());
        EXPECT_EQ(kConnection.toString(), packet.getSession());
        ++counts[t];
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, kPackets), counts);
}

TEST_F(AgentLinkTest, StopBeforeStartDoesNothing)
{
    AgentClient link(*server);
    link.stop();
    link.stop();
    link.start();
    EXPECT_FALSE(link.isRunning());
    link.stop();
    EXPECT_THROW(link.sendFromConnection(kConnection, Packet().setAction(5)), Poco::NullPointerException);
}

TEST_F(AgentLinkTest, StopEndsARunningLink)
{
    AttachableAgentClient link(*server);
    auto peer = attach(link);
    link.stop();
    EXPECT_FALSE(link.isRunning());
    EXPECT_TRUE(peer->closedByOtherSide());
    link.stop();
    // The ended link swallows what is still sent.
    link.sendFromConnection(kConnection, Packet().setAction(5));
}

// Both ends joined: a request travels to the agent process, and the update it makes
// there comes back, on the link's own thread, to the client connection.
TEST_F(AgentLinkTest, AnUpdateRequestComesBackAsTheConnectionsLayout)
{
    ListeningAgentServer serverEnd(*server);
    const int port = serverEnd.listenAnywhere();
    AttachableAgentClient agentEnd(*server);
    agentEnd.attachLink(Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port)));
    ASSERT_TRUE(eventually([&] { return serverEnd.accepted == 1; }));

    agent.setHook([&agentEnd](const RecordingAgentClient::Call& call) {
        if (call.operation != "update")
            return;
        Packet update;
        update.setAction(5).setResponse(5).setID(call.request.remoteId).setLayout(call.layout);
        agentEnd.sendFromConnection(call.request.connectionId, update);
    });
    serverEnd.stopRemote("");
    serverEnd.sendUpdate(AgentRequest(kConnection, "Demo.Alpha", "alice"), sampleLayout());
    ASSERT_TRUE(eventually([&] { return clients.sent().size() == 1; }));

    const auto calls = agent.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("stopRemote", calls[0].operation);
    EXPECT_EQ("", calls[0].remoteId);
    const auto sent = clients.sent();
    EXPECT_EQ(kConnection, sent[0].first);
    Packet expected;
    expected.setAction(5).setResponse(5).setID("Demo.Alpha").setLayout(sampleLayout()).setSession(kConnection.toString());
    EXPECT_EQ(frameOf(expected), frameOf(sent[0].second));
    agent.setHook(nullptr);
}

} // namespace
