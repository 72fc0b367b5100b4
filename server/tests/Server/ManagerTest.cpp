#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <Poco/Event.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Timer.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/Eventually.h"
#include "EndToEnd/Phone.h"
#include "Fakes/FakeBluetooth.h"
#include "Fakes/FlowRequests.h"
#include "Fakes/FreePort.h"
#include "Interface/BluetoothInterface.h"
#include "Interface/PeerLog.h"
#include "Interface/TCPInterface.h"
#include "Server/ConnectionFixture.h"
#include "Interface/FrameAccount.h"
#include "Server/ConnectionFlow.h"

namespace {

class ManagerTest : public ConnectionFixture
{
protected:
    void tick()
    {
        Poco::Timer unused;
        manager().onTimer(unused);
    }

    // Starts a real TCP interface on a free port of loopback, owned by the Manager.
    TCPInterface* startTcp()
    {
        config().set("interfaces.tcp.enable", true);
        config().set("interfaces.tcp.port", freePort());
        auto tcp = std::make_unique<TCPInterface>(manager());
        TCPInterface* carrier = tcp.get();
        manager().setInterface(InterfaceSlot::Tcp, std::move(tcp));
        return carrier->start() ? carrier : nullptr;
    }

    // Shakes hands and authenticates `phone`; returns its session.
    static Poco::UUID authenticate(Phone& phone)
    {
        phone.handshake();
        phone.send(phone.authentication(""));
        phone.receiveFrame();
        return phone.session();
    }

    static std::vector<std::string> deadlockLines(LogCapture& log)
    {
        std::vector<std::string> lines;
        for (const std::string& line : log.channel().texts())
            if (line.find("potential deadlock") != std::string::npos)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(ManagerTest, RegistersEveryClientUnderItsOwnRandomId)
{
    LogCapture log("Manager");
    PeerLog::shared().reset();  // comings and goings before authentication go through it
    const Poco::UUID a = iface->connect("10.0.0.2:5000");
    const Poco::UUID b = iface->connect("10.0.0.2:5000");
    EXPECT_NE(a, b);
    EXPECT_EQ(Poco::UUID::UUID_RANDOM, a.version());
    EXPECT_EQ(2u, manager().numConnections());
    EXPECT_TRUE(manager().hasConnection(a));
    EXPECT_EQ(2u, log.channel().texts(Poco::Message::PRIO_INFORMATION).size());
    EXPECT_EQ("10.0.0.2:5000: connected", log.channel().texts()[0]);
}

TEST_F(ManagerTest, RemoveConnectionLogsTheCreationNameAndStopsTheSession)
{
    LogCapture log("Manager");
    PeerLog::shared().reset();
    ScriptedClient client(*iface, "10.0.0.3:6000");
    client.handshake("Pixel");  // the display name changes, the logged name does not
    manager().removeConnection(client.id());
    EXPECT_FALSE(manager().hasConnection(client.id()));
    EXPECT_TRUE(contains(log.channel().texts(), "10.0.0.3:6000: disconnected"));

    const Poco::UUID unknown = Poco::UUID("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    const std::size_t lines = log.channel().texts().size();
    manager().removeConnection(unknown);
    EXPECT_EQ(lines, log.channel().texts().size());

    ASSERT_TRUE(agent.waitFor(2));
    const auto calls = agent.calls();
    EXPECT_EQ("stopSession", calls[0].operation);
    EXPECT_EQ(client.id(), calls[0].request.connectionId);
    EXPECT_EQ(unknown, calls[1].request.connectionId);
}

TEST_F(ManagerTest, UnknownIdsAreWarnedOrIgnored)
{
    LogCapture log("Manager");
    const Poco::UUID unknown("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    PacketHolder request;
    request.packet.setAction(0).setVersion(10);
    EXPECT_EQ(nullptr, manager().receiveFromConnection(unknown, request));
    EXPECT_EQ("", manager().getCryptoKeyForConnection(unknown));
    manager().sendFromConnection(unknown, request.packet);
    manager().sendFromInterface(unknown, request);
    manager().stopConnection(unknown);
    const auto warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(2u, warnings.size());
    EXPECT_EQ("could not find connection: " + unknown.toString(), warnings[0]);
    EXPECT_TRUE(iface->closed().empty());
}

TEST_F(ManagerTest, ReplyCarriesHostAndRequestSource)
{
    const Poco::UUID id = iface->connect("peer");
    PacketHolder request;
    request.packet.setAction(0).setVersion(10);  // no Source
    std::unique_ptr<PacketHolder> reply = manager().receiveFromConnection(id, request);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(Poco::Environment::nodeName(), reply->packet.getSource());
    EXPECT_TRUE(reply->packet.hasDestination());
    EXPECT_EQ("", reply->packet.getDestination());
}

TEST_F(ManagerTest, AgentSidePacketsTravelStampedThroughTheCarryingInterface)
{
    ScriptedClient client(*iface);
    client.handshake("phone");
    Packet update;
    update.setAction(6).setID("Demo.Alpha");
    server->getServer().sendFromConnection(client.id(), update);
    const auto packets = client.received();
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ("Demo.Alpha", packets[0].packet.getID());
    EXPECT_EQ("phone", packets[0].packet.getDestination());
    EXPECT_EQ(Poco::Environment::nodeName(), packets[0].packet.getSource());
}

TEST_F(ManagerTest, LockTimeOutsTakeTheirFailurePaths)
{
    manager().setLockTimeout(50);
    ScriptedClient client(*iface);
    Poco::Event entered;
    Poco::Event release;
    iface->setSendHook([&](const Poco::UUID&, const PacketHolder&) {
        entered.set();
        release.wait();
    });
    // The agent side's send holds the Manager's lock while the interface blocks.
    std::thread holder([&] { manager().sendFromConnection(client.id(), Packet().setKeepAlive(true)); });
    ASSERT_TRUE(entered.tryWait(5000));

    LogCapture log("Manager");
    PacketHolder request;
    request.packet.setAction(0).setVersion(10);
    std::thread other([&] {
        // A request finds its connection without the Manager's lock (under the
        // look-up lock alone) and is answered while another thread holds it.
        EXPECT_NE(nullptr, manager().receiveFromConnection(client.id(), request));
        EXPECT_EQ(0u, manager().numConnections());
        EXPECT_THROW(manager().addConnection(iface, "late", "late", AuthMode::Required), Poco::TimeoutException);
        Json::Value root;
        manager().status(root);
        EXPECT_TRUE(root.isNull());
    });
    other.join();
    release.set();
    holder.join();
    iface->setSendHook(nullptr);

    const auto errors = log.channel().texts(Poco::Message::PRIO_ERROR);
    EXPECT_FALSE(contains(errors, "potential deadlock at Manager::receiveFromConnection"));
    EXPECT_TRUE(contains(errors, "potential deadlock at Manager::addConnection"));
    const auto warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
    EXPECT_TRUE(contains(warnings, "potential deadlock at Manager::numConnections"));
    EXPECT_TRUE(contains(warnings, "potential deadlock at Manager::status"));
    EXPECT_EQ(1u, manager().numConnections());
}

TEST_F(ManagerTest, TimerSendsKeepAlivesAfterSixtySecondsAndClosesAfterTwoMinutes)
{
    ScriptedClient client(*iface);
    client.handshake("phone");

    advanceSeconds(60);
    tick();
    EXPECT_TRUE(client.received().empty());  // 60 is not more than 60

    advanceSeconds(1);
    tick();
    auto packets = client.received();
    ASSERT_EQ(1u, packets.size());
    EXPECT_TRUE(packets[0].packet.getKeepAlive());
    EXPECT_EQ("phone", packets[0].packet.getDestination());

    advanceSeconds(59);  // 120 s since the handshake
    tick();
    EXPECT_TRUE(iface->closed().empty());
    EXPECT_TRUE(client.received().empty());

    advanceSeconds(1);
    tick();
    ASSERT_EQ(1u, iface->closed().size());
    EXPECT_EQ(client.id(), iface->closed()[0]);
    EXPECT_FALSE(manager().hasConnection(client.id()));
    ASSERT_TRUE(agent.waitFor(1));
    EXPECT_EQ("stopSession", agent.calls()[0].operation);
}

TEST_F(ManagerTest, AnyPacketRenewsTheConnection)
{
    ScriptedClient client(*iface);
    advanceSeconds(100);
    client.send(Packet().setKeepAlive(true));
    advanceSeconds(100);
    tick();
    EXPECT_TRUE(manager().hasConnection(client.id()));
    EXPECT_TRUE(iface->closed().empty());
}

// While its device is held back the server reads none of the connection, so that time
// is never its silence: it is kept however long the hold lasts, and the two minutes
// count from the resume.
TEST_F(ManagerTest, TimeHeldBackIsNotSilence)
{
    ScriptedClient client(*iface);
    client.handshake("phone");
    FlowRequests waiting(*server->flow(), client.id(), ConnectionFlow::kMaxDeviceBytes);
    ASSERT_TRUE(manager().isBacklogged(client.id()));
    for (int i = 0; i < 30; ++i) {
        advanceSeconds(10);
        tick();
    }
    EXPECT_TRUE(iface->closed().empty());
    waiting.release();
    EXPECT_EQ(std::vector<Poco::UUID>{client.id()}, iface->resumed());
    advanceSeconds(120);
    tick();
    EXPECT_TRUE(iface->closed().empty());
    advanceSeconds(1);
    tick();
    EXPECT_EQ(std::vector<Poco::UUID>{client.id()}, iface->closed());
}

// A resume needs no lock another thread may hold for long: while the registry's lock is
// held past its time-out, the held connection is still read again.
TEST_F(ManagerTest, AResumeIsNotLostWhileTheRegistryIsLocked)
{
    manager().setLockTimeout(50);
    ScriptedClient client(*iface);
    FlowRequests waiting(*server->flow(), client.id(), ConnectionFlow::kMaxDeviceBytes);
    ASSERT_TRUE(manager().isBacklogged(client.id()));
    Poco::Event entered;
    Poco::Event release;
    iface->setSendHook([&](const Poco::UUID&, const PacketHolder&) {
        entered.set();
        release.wait();
    });
    std::thread holder([&] { manager().sendFromConnection(client.id(), Packet().setKeepAlive(true)); });
    ASSERT_TRUE(entered.tryWait(5000));
    LogCapture log("Manager");
    std::thread other([&] { waiting.release(); });
    other.join();
    EXPECT_EQ(std::vector<Poco::UUID>{client.id()}, iface->resumed());
    release.set();
    holder.join();
    iface->setSendHook(nullptr);
    EXPECT_TRUE(deadlockLines(log).empty());
    EXPECT_FALSE(server->flow()->isHeld(client.id()));
}

// The resumes a removal brings (the large frame it held lets the next one go) run
// without the Manager's lock: another thread takes it meanwhile.
TEST_F(ManagerTest, ARemovalResumesOutsideTheManagersLock)
{
    manager().setLockTimeout(50);
    const Poco::UUID first = iface->connect("10.0.0.7:1", "10.0.0.7");
    const Poco::UUID second = iface->connect("10.0.0.7:2", "10.0.0.7");
    for (const Poco::UUID& id : {first, second})
        server->flow()->setAuthenticated(id, true);
    std::shared_ptr<FrameAccount> a = server->flow()->frameAccount(first);
    std::shared_ptr<FrameAccount> b = server->flow()->frameAccount(second);
    ASSERT_EQ(FrameAccount::Verdict::Read, a->charge(1024 * 1024));
    ASSERT_EQ(FrameAccount::Verdict::Hold, b->charge(1024 * 1024));
    LogCapture log("Manager");
    std::atomic<bool> taken{false};
    manager().setResumeHook([&](const Poco::UUID&) {
        std::thread other([&] { taken = manager().numConnections() == 1; });
        other.join();
    });
    manager().removeConnection(first);
    manager().setResumeHook(nullptr);
    EXPECT_EQ(std::vector<Poco::UUID>{second}, iface->resumed());
    EXPECT_TRUE(taken);
    EXPECT_TRUE(deadlockLines(log).empty());
    a.reset();
    b.reset();
    manager().removeConnection(second);
}

// A connection removed while its resume runs leaves no mark of its hold behind: the
// removal comes between finding the carrier and marking, the worst moment; one removed
// after the resume takes its mark with it.
TEST_F(ManagerTest, AResumeRacedAgainstARemovalLeavesNoMark)
{
    for (const bool midway : {true, false}) {
        SCOPED_TRACE(midway ? "removed during the resume" : "removed after it");
        ScriptedClient client(*iface);
        FlowRequests waiting(*server->flow(), client.id(), ConnectionFlow::kMaxDeviceBytes);
        ASSERT_TRUE(manager().isBacklogged(client.id()));
        if (midway)
            manager().setResumeHook([this](const Poco::UUID& id) { manager().removeConnection(id); });
        waiting.release();
        manager().setResumeHook(nullptr);
        EXPECT_EQ(midway ? 0u : 1u, manager().resumeMarks());
        manager().removeConnection(client.id());
        EXPECT_FALSE(manager().hasConnection(client.id()));
        EXPECT_EQ(0u, manager().resumeMarks());
    }
}

// A phone that keeps sending bytes of a frame is heard, though no packet completes: 13.5
// MiB at a steady 100 KiB/s, alone, is kept past the two minutes and handed on whole.
TEST_F(ManagerTest, AConnectionSendingBytesOfAFrameIsNotSilent)
{
    TCPInterface* carrier = startTcp();
    ASSERT_NE(nullptr, carrier);
    Phone phone(carrier->boundPort());
    const Poco::UUID id = authenticate(phone);
    const ByteVector frame = client_frames::frameOf(
        Phone::action("Demo.Alpha", "upload", {std::string(13u * 1024u * 1024u + 512u * 1024u, 'u')}));
    const std::size_t second = 100 * 1024;
    for (std::size_t at = 0; at < frame.size(); at += second) {
        phone.socket().sendBytes(frame.data() + at, static_cast<int>(std::min(second, frame.size() - at)));
        // The server has it: nothing of it is left unacknowledged.
        ASSERT_TRUE(eventually([&] {
            int unsent = 0;
            return ::ioctl(phone.socket().impl()->sockfd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
        })) << "closed with " << at << " of " << frame.size() << " sent";
        advanceSeconds(1);
        tick();
        ASSERT_TRUE(manager().hasConnection(id)) << at << " of " << frame.size() << " sent";
    }
    ASSERT_TRUE(eventually([&] { return agent.operations().size() >= 1u; }, std::chrono::seconds(30)));
    EXPECT_EQ("upload", agent.calls()[0].action.getName());
    carrier->stop();
}

// Before authentication the bytes of a first frame are not heard (a first frame is at
// most 64 KiB): a connection that sends a frame's length and one byte, then a byte every
// 50 s, is closed once two minutes passed without a packet, as one that sent nothing.
TEST_F(ManagerTest, AFirstFrameTrickledBeforeAuthenticationIsSilence)
{
    TCPInterface* carrier = startTcp();
    ASSERT_NE(nullptr, carrier);
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", carrier->boundPort()));
    ASSERT_TRUE(eventually([&] { return manager().numConnections() == 1; }));
    const auto sendAndWait = [&](const ByteVector& bytes) {
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        // Read by the server: nothing of it is left unacknowledged.
        ASSERT_TRUE(eventually([&] {
            int unsent = 0;
            return ::ioctl(socket.impl()->sockfd(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
        }));
    };
    sendAndWait(client_frames::frameHead(1000, 1));
    for (int second = 10; second <= 130; second += 10) {
        advanceSeconds(10);
        if (second % 50 == 0)
            sendAndWait(ByteVector(1, 't'));
        tick();
    }
    // Found dead at the sweep past the two minutes; its interface closes it.
    EXPECT_TRUE(eventually([&] { return manager().numConnections() == 0; }));
    carrier->stop();
}

// A phone whose device is held back past the two minutes (its own work takes that long)
// is kept, and all it sent meanwhile, left unread in its socket, is handed on in order
// once its device has room again.
TEST_F(ManagerTest, APhoneHeldPastTwoMinutesIsKeptAndAllItSentIsHandedOn)
{
    TCPInterface* carrier = startTcp();
    ASSERT_NE(nullptr, carrier);
    Phone phone(carrier->boundPort());
    const Poco::UUID id = authenticate(phone);
    FlowRequests ownWork(*server->flow(), id, ConnectionFlow::kMaxDeviceBytes);

    ByteVector taps;
    for (int i = 0; i < 40; ++i) {
        const ByteVector frame = client_frames::frameOf(Phone::action("Demo.Alpha", "tap" + std::to_string(i)));
        taps.insert(taps.end(), frame.begin(), frame.end());
    }
    phone.socket().sendBytes(taps.data(), static_cast<int>(taps.size()));
    ASSERT_TRUE(eventually([&] { return server->flow()->isHeld(id); }));
    for (int i = 0; i < 30; ++i) {
        advanceSeconds(10);
        tick();
    }
    EXPECT_TRUE(manager().hasConnection(id));
    ownWork.release();
    ASSERT_TRUE(eventually([&] { return agent.operations().size() >= 40u; }, std::chrono::seconds(60)));
    std::vector<std::string> handed;
    for (const auto& call : agent.calls())
        handed.push_back(call.action.getName());
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i)
        sent.push_back("tap" + std::to_string(i));
    EXPECT_EQ(sent, handed);
    carrier->stop();
}

TEST_F(ManagerTest, DeadConnectionItsInterfaceForgotIsRemovedAtTheNextTick)
{
    iface->setReportClose(false);
    ScriptedClient client(*iface);
    advanceSeconds(121);
    tick();
    EXPECT_EQ(1u, iface->closed().size());
    EXPECT_TRUE(manager().hasConnection(client.id()));  // the interface may still report it

    advanceSeconds(10);
    tick();
    EXPECT_FALSE(manager().hasConnection(client.id()));
    EXPECT_EQ(1u, iface->closed().size());
    ASSERT_TRUE(agent.waitFor(1));
    EXPECT_EQ("stopSession", agent.calls()[0].operation);
}

TEST_F(ManagerTest, StatusShowsInterfacesNetworkAndConnections)
{
    Json::Value empty;
    manager().status(empty);
    EXPECT_TRUE(empty["connections"].isArray());
    EXPECT_EQ(0u, empty["connections"].size());
    EXPECT_EQ("NotSupported", empty["interfaces"]["wifi"]["status"].asString());
    EXPECT_FALSE(empty["network"]["wan"]["available"].asBool());
    EXPECT_FALSE(empty["firewall"]["allowed"].asBool());

    // While TCP runs, "wifi" shows the UDP interface.
    auto udp = std::make_unique<FakeInterface>(manager());
    udp->setState(InterfaceState::UnableToStart, "port taken");
    manager().setInterface(InterfaceSlot::Udp, std::move(udp));
    iface->start();

    ScriptedClient client(*iface);
    advanceSeconds(65);
    Json::Value root;
    manager().status(root);
    EXPECT_EQ("UnableToStart", root["interfaces"]["wifi"]["status"].asString());
    EXPECT_EQ("port taken", root["interfaces"]["wifi"]["error"].asString());
    EXPECT_EQ("NotSupported", root["interfaces"]["bt"]["status"].asString());
    ASSERT_EQ(1u, root["connections"].size());
    const Json::Value& item = root["connections"][0];
    EXPECT_EQ(client.id().toString(), item["id"].asString());
    EXPECT_EQ(Poco::Environment::nodeName(), item["identity"].asString());
    EXPECT_EQ("0d 00:01:05", item["started"].asString());
    EXPECT_EQ("0d 00:01:05", item["active"].asString());
    EXPECT_EQ(0, item["sessions"].asInt());
    EXPECT_FALSE(item["encrypted"].asBool());
    EXPECT_FALSE(item["authenticated"].asBool());
}

TEST_F(ManagerTest, LockOrderHoldsWhileInterfacesAgentAndTimerSendAtOnce)
{
    config().set("security.mode", "anonymous");
    config().set("security.password", "s3cret");
    config().set("security.encryption", true);
    LogCapture log("Manager");

    constexpr int kClients = 3;
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (int i = 0; i < kClients; ++i)
    {
        clients.push_back(std::make_unique<ScriptedClient>(*iface));
        clients.back()->handshake("client" + std::to_string(i));
        clients.back()->setKeyText("s3cret");
        ASSERT_EQ(0, clients.back()->authenticate("s3cret").packet.getSecurity());
    }

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto waitForStart = [&] {
        ++ready;
        while (!go.load())
            std::this_thread::yield();
    };
    // A lock-order fault shows as a lock time-out, which these calls rethrow.
    std::atomic<int> failures{0};
    auto guarded = [&](const std::function<void()>& work) {
        try
        {
            work();
        }
        catch (const Poco::Exception&)
        {
            ++failures;
        }
    };
    std::vector<std::thread> threads;
    std::atomic<int> replies{0};
    for (auto& client : clients)
    {
        ScriptedClient* c = client.get();
        threads.emplace_back([&, c] {
            waitForStart();
            Packet hash;
            hash.setAction(10).setSource("x");
            guarded([&] {
                for (int i = 0; i < 200; ++i)
                {
                    c->send(hash, true);
                    replies += c->received().empty() ? 0 : 1;
                }
            });
        });
    }
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([&] {
            waitForStart();
            Packet update;
            update.setAction(6).setID("Demo.Alpha");
            guarded([&] {
                for (int i = 0; i < 200; ++i)
                    manager().sendFromConnection(clients[static_cast<std::size_t>(i % kClients)]->id(), update);
            });
        });
    }
    threads.emplace_back([&] {
        waitForStart();
        guarded([&] {
            for (int i = 0; i < 40; ++i)
            {
                advanceSeconds(61);
                tick();
                Json::Value root;
                manager().status(root);
            }
        });
    });
    while (ready.load() < static_cast<int>(threads.size()))
        std::this_thread::yield();
    go = true;
    for (std::thread& t : threads)
        t.join();

    EXPECT_TRUE(deadlockLines(log).empty());
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(replies.load(), 0);
}

TEST_F(ManagerTest, FixedLanAddressIsTakenAsGiven)
{
    config().set("advanced.lan-ip", "not-an-address");
    manager().queryLanAddress();
    EXPECT_TRUE(manager().lanAvailable());
    EXPECT_EQ("not-an-address", manager().lanAddress());
}

TEST_F(ManagerTest, StartWarnsAboutOpenOrEmptyCredentialsAndStartsTheInterfaces)
{
    {
        LogCapture alerts("Alerts");
        manager().start();
        manager().stop();
        const auto warnings = alerts.channel().texts(Poco::Message::PRIO_WARNING);
        ASSERT_EQ(1u, warnings.size());
        EXPECT_TRUE(contains(warnings, "any device on the network can control this computer"));
        EXPECT_EQ(1, iface->starts());
        EXPECT_EQ(InterfaceState::Stopped, iface->getState());
    }
    {
        config().set("security.mode", "anonymous");  // with an empty shared password
        Json::Value users(Json::arrayValue);
        users.append(Json::Value(Json::objectValue));
        users[0]["username"] = "admin";
        users[0]["password"] = "";
        config().set("security.users", users);
        LogCapture alerts("Alerts");
        manager().start();
        manager().stop();
        const auto warnings = alerts.channel().texts(Poco::Message::PRIO_WARNING);
        EXPECT_EQ(2u, warnings.size());
        EXPECT_TRUE(contains(warnings, "\"admin\" has an empty password"));
        EXPECT_TRUE(contains(warnings, "server password is empty"));
    }
}

TEST_F(ManagerTest, StartWarnsAboutEveryKeyUnderInterfacesThatNamesNoInterface)
{
    config().set("interfaces.bluetooth.enable", false);
    config().set("interfaces.TCP.port", 9600);  // keys are case-sensitive
    config().set("interfaces.bt.enable", false);
    config().set("interfaces.ad.port", 9611);
    LogCapture alerts("Alerts");
    manager().start();
    manager().stop();
    const auto warnings = alerts.channel().texts(Poco::Message::PRIO_WARNING);
    EXPECT_EQ(3u, warnings.size());  // the two below and "Security is off"
    EXPECT_TRUE(contains(warnings, "\"interfaces.bluetooth\" names no interface"));
    EXPECT_TRUE(contains(warnings, "\"interfaces.TCP\" names no interface"));
}

// The Bluetooth interface in its slot: started with the others, its client registered and
// removed through the Manager, its state in the status document.
TEST_F(ManagerTest, BluetoothInterfaceCarriesClientsAndShowsInTheStatus)
{
    FakeBluetooth bluetooth;
    manager().setInterface(InterfaceSlot::Bluetooth, std::make_unique<BluetoothInterface>(manager(), bluetooth.calls()));
    config().set("interfaces.bt.enable", true);
    manager().start();
    Json::Value root;
    manager().status(root);
    EXPECT_EQ("Started", root["interfaces"]["bt"]["status"].asString());

    const int phone = bluetooth.connectClient();
    ASSERT_GE(phone, 0);
    EXPECT_TRUE(eventually([&] { return manager().numConnections() == 1; }));
    manager().stop();
    EXPECT_EQ(0u, manager().numConnections());
    ::close(phone);
    root = Json::Value();
    manager().status(root);
    EXPECT_EQ("Stopped", root["interfaces"]["bt"]["status"].asString());
}

// ---- the public-address query, against a local stand-in of the service ----

class AddressService
{
public:
    AddressService() : _socket(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(2);
        _server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), _socket, params);
        _server->start();
    }
    ~AddressService()
    {
        _release.set();
        _server->stopAll(true);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_socket.address().port()); }

    void answer(int status, const std::string& body)
    {
        _status = status;
        _body = body;
    }
    void holdAnswers() { _hold = true; }
    void release() { _release.set(); }
    bool waitForRequest() { return _arrived.tryWait(5000); }
    std::string lastPath() const { return _path; }

private:
    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(AddressService& service) : _service(service) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            _service._path = request.getURI();
            _service._arrived.set();
            if (_service._hold)
                _service._release.wait();
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(_service._status.load()));
            response.sendBuffer(_service._body.data(), _service._body.size());
        }

    private:
        AddressService& _service;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(AddressService& service) : _service(service) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(_service);
        }

    private:
        AddressService& _service;
    };

    Poco::Net::ServerSocket _socket;
    std::unique_ptr<Poco::Net::HTTPServer> _server;
    std::atomic<int> _status{200};
    std::string _body;
    std::string _path;
    std::atomic<bool> _hold{false};
    Poco::Event _arrived;
    Poco::Event _release;
};

TEST_F(ManagerTest, PublicAddressReplyIsCheckedAsAnAddress)
{
    AddressService service;
    config().set(EngineConfig2::entry(Setting::WanService).key, service.url());
    const struct { int status; const char* body; bool available; const char* address; const char* warning; } cases[] = {
        {200, "203.0.113.7", true, "203.0.113.7", nullptr},
        {200, "2001:db8::1", true, "2001:db8::1", nullptr},
        {200, "hello", false, "", "invalid wan address recived: hello"},
        {404, "203.0.113.7", false, "", nullptr},
    };
    for (const auto& c : cases)
    {
        LogCapture log("Manager");
        service.answer(c.status, c.body);
        manager().queryWanAddress();
        EXPECT_EQ("/whats-my-ip", service.lastPath());
        Json::Value root;
        manager().status(root);
        EXPECT_EQ(c.available, root["network"]["wan"]["available"].asBool()) << c.body;
        EXPECT_EQ(c.address, root["network"]["wan"]["address"].asString()) << c.body;
        EXPECT_EQ(c.address, manager().wanAddress());
        const auto warnings = log.channel().texts(Poco::Message::PRIO_WARNING);
        if (c.warning)
            EXPECT_TRUE(contains(warnings, c.warning));
        else
            EXPECT_TRUE(warnings.empty()) << c.body;
    }
}

TEST_F(ManagerTest, PublicAddressQueryDoesNotHoldTheManagerLock)
{
    AddressService service;
    service.answer(200, "198.51.100.4");
    service.holdAnswers();
    config().set(EngineConfig2::entry(Setting::WanService).key, service.url());
    manager().setLockTimeout(100);
    LogCapture log("Manager");

    std::thread query([&] { manager().queryWanAddress(); });
    ASSERT_TRUE(service.waitForRequest());
    // While the service has not answered, the registry goes on working.
    const Poco::UUID id = iface->connect("during-query");
    EXPECT_EQ(1u, manager().numConnections());
    service.release();
    query.join();

    EXPECT_TRUE(deadlockLines(log).empty());
    EXPECT_TRUE(manager().hasConnection(id));
    EXPECT_EQ("198.51.100.4", manager().wanAddress());
}

TEST_F(ManagerTest, UnreachableServiceClearsTheAddress)
{
    config().set(EngineConfig2::entry(Setting::WanService).key, "http://127.0.0.1:1");
    LogCapture log("Manager");
    manager().queryWanAddress();
    EXPECT_TRUE(contains(log.channel().texts(Poco::Message::PRIO_WARNING), "could not query wan: "));
    EXPECT_EQ("", manager().wanAddress());
}

} // namespace
