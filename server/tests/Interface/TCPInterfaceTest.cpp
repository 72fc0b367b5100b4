#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>

#include "App/Engine.h"
#include "Fakes/CapturingChannel.h"
#include "Fakes/FreePort.h"
#include "Interface/PeerLog.h"
#include "Interface/TCPInterface.h"
#include "InterfaceTestSupport.h"

using namespace interface_test;

namespace {

class TCPInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PeerLog::shared().reset();  // the lines of earlier tests take none of this one's
        _engine.config().set("interfaces.tcp.port", freeTcpPort());
        ASSERT_TRUE(_tcp.start()) << _tcp.getError();
        _port = _tcp.boundPort();
        ASSERT_GT(_port, 0);
    }

    // Connects a client and waits until the interface has registered it.
    std::unique_ptr<FrameClient> connect(Poco::UUID* id = nullptr)
    {
        const std::size_t added = _host.added().size();
        const std::size_t clients = _tcp.numClients();
        auto client = std::make_unique<FrameClient>(_port);
        EXPECT_TRUE(waitFor([&] { return _host.added().size() > added && _tcp.numClients() > clients; }));
        if (id)
            *id = _host.added().back();
        return client;
    }

    // Routes one logger to a capture until the test ends. The interface is
    // restarted around the change and stopped before the capture goes: a
    // logger's channel must not change while a reactor thread may log to it.
    CapturingChannel& captureLog(const std::string& loggerName)
    {
        _tcp.stop();
        _log = std::make_unique<LogCapture>(loggerName);
        EXPECT_TRUE(_tcp.start()) << _tcp.getError();
        _port = _tcp.boundPort();
        return _log->channel();
    }

    void TearDown() override { _tcp.stop(); }

    TestEngine _engine;
    FakeHost _host;
    TCPInterface _tcp{_host};
    int _port = 0;
    std::unique_ptr<LogCapture> _log;
};

TEST_F(TCPInterfaceTest, RegistersEachClientUnderItsAddressAndRepliesToItAlone)
{
    Poco::UUID idA, idB;
    auto a = connect(&idA);
    auto b = connect(&idB);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(_host.nameOf(idA), a->socket().address().toString());

    a->send(syncHashRequest("from-a"));
    b->send(syncHashRequest("from-b"));
    EXPECT_EQ(b->receive().packet.getID(), "from-b");
    const PacketHolder reply = a->receive();
    EXPECT_EQ(reply.packet.getID(), "from-a");
    EXPECT_EQ(reply.packet.getHash(), 42);

    const auto received = _host.received();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& r : received)
        EXPECT_EQ(r.id, r.holder.packet.getID() == "from-a" ? idA : idB);
}

// A connection registered and then failing (its frame account cannot be made) is
// removed again and closed, not left registered for good; the next one is served.
TEST_F(TCPInterfaceTest, AFailureAfterTheRegistrationRemovesTheConnection)
{
    _host.failAccounts(true);
    FrameClient failing(_port);
    ASSERT_TRUE(waitFor([&] { return !_host.added().empty() && _host.removed().size() == 1; }));
    EXPECT_EQ(_host.added().front(), _host.removed().front());
    EXPECT_TRUE(waitFor([&] { return _tcp.numClients() == 0; }));
    _host.failAccounts(false);
    auto served = connect();
    served->send(syncHashRequest("served"));
    EXPECT_EQ("served", served->receive().packet.getID());
}

TEST_F(TCPInterfaceTest, CutsFramesAcrossAndWithinReads)
{
    auto client = connect();
    ByteVector two = frameOf(syncHashRequest("1"));
    const ByteVector second = frameOf(syncHashRequest("2"));
    two.insert(two.end(), second.begin(), second.end());
    client->sendBytes(two);
    EXPECT_EQ(client->receive().packet.getID(), "1");
    EXPECT_EQ(client->receive().packet.getID(), "2");

    // One frame in three pieces gives one packet, after the last piece.
    const ByteVector split = frameOf(syncHashRequest("3"));
    client->sendBytes(ByteVector(split.begin(), split.begin() + 2));
    client->sendBytes(ByteVector(split.begin() + 2, split.begin() + 6));
    client->sendBytes(ByteVector(split.begin() + 6, split.end()));
    EXPECT_EQ(client->receive().packet.getID(), "3");
    EXPECT_EQ(_host.received().size(), 3u);
}

TEST_F(TCPInterfaceTest, RequestWithoutReplyWritesNothing)
{
    auto client = connect();
    Packet action;
    action.setAction(7);
    client->send(action);
    client->send(syncHashRequest("after"));
    EXPECT_EQ(client->receive().packet.getID(), "after");
}

// A length above the largest frame closes that client alone, after the frames
// before it in the same read have been handled.
TEST_F(TCPInterfaceTest, LengthAboveTheLargestFrameClosesOnlyThatClient)
{
    const ByteVector prefixes[] = {
        {'\x01', '\x00', '\x00', '\x01'},  // 16 MiB + 1
        {'\x7F', '\xFF', '\xFF', '\xFF'},
    };
    auto bystander = connect();
    for (const ByteVector& prefix : prefixes) {
        Poco::UUID id;
        auto client = connect(&id);
        _host.authenticate(id);
        ByteVector bytes = frameOf(syncHashRequest("before"));
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        bytes.insert(bytes.end(), 100, 'x');
        client->sendBytes(bytes);
        EXPECT_EQ(client->receive().packet.getID(), "before");
        EXPECT_TRUE(client->closedByServer());
        EXPECT_TRUE(waitFor([&] { return _host.carrierOf(id) == nullptr; }));
    }
    bystander->send(syncHashRequest("still"));
    EXPECT_EQ(bystander->receive().packet.getID(), "still");
}

// A negative length drops what is buffered (the rest of that read too) and the
// link stays: the next bytes are read as a new length, in the read path that
// decodes in place and in the one that holds a partial frame.
TEST_F(TCPInterfaceTest, NegativeLengthDropsTheBufferAndKeepsTheLink)
{
    const ByteVector prefixes[] = {{'\xFF', '\xFF', '\xFF', '\xFF'}, {'\x80', '\x00', '\x00', '\x00'}};
    std::vector<std::unique_ptr<FrameClient>> clients;
    for (const ByteVector& prefix : prefixes) {
        Poco::UUID id;
        clients.push_back(connect(&id));
        FrameClient* client = clients.back().get();
        ByteVector bytes = frameOf(syncHashRequest("before"));
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        bytes.insert(bytes.end(), 100, 'x');
        client->sendBytes(bytes);
        EXPECT_EQ(client->receive().packet.getID(), "before");
        client->send(syncHashRequest("after"));
        EXPECT_EQ(client->receive().packet.getID(), "after");

        // The negative length comes after a frame that was waiting in the buffer.
        const ByteVector partial = frameOf(syncHashRequest("completed"));
        client->sendBytes(ByteVector(partial.begin(), partial.begin() + 6));
        ByteVector rest(partial.begin() + 6, partial.end());
        rest.insert(rest.end(), prefix.begin(), prefix.end());
        rest.insert(rest.end(), 10, 'x');
        client->sendBytes(rest);
        EXPECT_EQ(client->receive().packet.getID(), "completed");
        client->send(syncHashRequest("later"));
        EXPECT_EQ(client->receive().packet.getID(), "later");
        EXPECT_EQ(_host.carrierOf(id), &_tcp);
    }
}

// Before authentication a frame above 64 KiB closes the link as soon as its
// length arrives; one of 64 KiB passes, and after authentication so does a
// large one.
TEST_F(TCPInterfaceTest, LargeFramesOnlyAfterAuthentication)
{
    auto padded = [](const std::string& id, std::size_t frameSize) {
        Packet packet = syncHashRequest(id);
        packet.setSource("");
        packet.setSource(std::string(frameSize - frameOf(packet).size(), 's'));
        ByteVector frame = frameOf(packet);
        EXPECT_EQ(frame.size(), frameSize);
        return frame;
    };
    Poco::UUID id;
    auto client = connect(&id);
    client->sendBytes(padded("at-limit", 4 + 64 * 1024));
    EXPECT_EQ(client->receive().packet.getID(), "at-limit");
    const ByteVector tooLong = padded("too-long", 5 + 64 * 1024);
    client->sendBytes(ByteVector(tooLong.begin(), tooLong.begin() + 4));
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(waitFor([&] { return _host.carrierOf(id) == nullptr; }));

    auto member = connect(&id);
    _host.authenticate(id);
    member->sendBytes(padded("large", 3 * 1024 * 1024));
    EXPECT_EQ(member->receive().packet.getID(), "large");
}

// A library exception from the packet's handling ends the link, anything else
// only that packet; replies to the packets before it in the same read still leave.
TEST_F(TCPInterfaceTest, FailingHandlerEndsTheLinkOnlyForLibraryExceptions)
{
    Poco::UUID id;
    auto client = connect(&id);
    ByteVector bytes = frameOf(syncHashRequest("first"));
    const ByteVector failing = frameOf(syncHashRequest("throw-std"));
    bytes.insert(bytes.end(), failing.begin(), failing.end());
    client->sendBytes(bytes);
    EXPECT_EQ(client->receive().packet.getID(), "first");
    client->send(syncHashRequest("after"));
    EXPECT_EQ(client->receive().packet.getID(), "after");

    bytes = frameOf(syncHashRequest("last"));
    const ByteVector fatal = frameOf(syncHashRequest("throw-poco"));
    bytes.insert(bytes.end(), fatal.begin(), fatal.end());
    client->sendBytes(bytes);
    EXPECT_EQ(client->receive().packet.getID(), "last");
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(waitFor([&] { return _host.carrierOf(id) == nullptr; }));
}

TEST_F(TCPInterfaceTest, PeerThatLeavesIsRemovedOnce)
{
    Poco::UUID id;
    auto client = connect(&id);
    client.reset();
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1 && _tcp.numClients() == 0; }));
    EXPECT_EQ(_host.removed().front(), id);
}

TEST_F(TCPInterfaceTest, CloseFromAnotherThreadEndsTheLink)
{
    Poco::UUID id;
    auto client = connect(&id);
    _host.stopConnection(id);
    EXPECT_TRUE(client->closedByServer());
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1; }));
    EXPECT_EQ(_host.removed().front(), id);
    _host.stopConnection(id);  // unknown by now: nothing happens
    PacketHolder holder;
    _tcp.send(id, holder);
    EXPECT_EQ(_host.removed().size(), 1u);
}

// A close after sending lets what is queued leave first and sends nothing after it; the
// peer reads it, then the end of the stream. A peer that neither reads nor closes holds
// its link no longer than the close's time.
TEST_F(TCPInterfaceTest, ACloseAfterSendingDeliversWhatIsQueuedAndIsBounded)
{
    Poco::UUID id;
    auto reader = connect(&id);
    PacketHolder last;
    last.packet.setID("last");
    _tcp.send(id, last);
    _tcp.closeAfterSending(id);
    PacketHolder later;
    later.packet.setID("later");
    _tcp.send(id, later);
    EXPECT_EQ("last", reader->receive().packet.getID());
    char next = 0;
    EXPECT_EQ(0, reader->socket().receiveBytes(&next, 1)) << "the end of the stream, nothing after the close";
    reader.reset();
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1; }));

    Poco::UUID stuckId;
    auto stuck = connect(&stuckId);
    stuck->socket().setReceiveBufferSize(4096);
    PacketHolder big;
    big.packet.setPassword(std::string(1024 * 1024, 'x'));
    for (int i = 0; i < 4; ++i)
        _tcp.send(stuckId, big);
    _tcp.closeAfterSending(stuckId);
    EXPECT_TRUE(waitFor([&] { return _host.removed().size() == 2 && _tcp.numClients() == 0; },
                        TCPClient::kCloseTime + std::chrono::seconds(3)));
}

// The accept path records a client before it hands it to the host: a stop that comes
// from another thread while the host registers it ends the new client.
TEST_F(TCPInterfaceTest, StopDuringTheHandOverEndsTheNewClient)
{
    _host.onAdded([this](const Poco::UUID& id) { std::thread([&] { _host.stopConnection(id); }).join(); });
    FrameClient client(_port);
    EXPECT_TRUE(client.closedByServer());
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1 && _tcp.numClients() == 0; }));
    EXPECT_EQ(_host.added(), _host.removed());
}

TEST_F(TCPInterfaceTest, StopReportsEveryClientBeforeReturning)
{
    auto a = connect();
    auto b = connect();
    _tcp.stop();
    EXPECT_EQ(_tcp.getState(), InterfaceState::Stopped);
    EXPECT_EQ(_host.removed().size(), 2u);
    EXPECT_EQ(_tcp.numClients(), 0u);
    EXPECT_TRUE(a->closedByServer());
    EXPECT_TRUE(b->closedByServer());
    _tcp.stop();
    EXPECT_EQ(_host.removed().size(), 2u);
}

TEST_F(TCPInterfaceTest, StartWhileStartedKeepsTheListener)
{
    EXPECT_TRUE(_tcp.start());
    EXPECT_EQ(_tcp.boundPort(), _port);
}

TEST_F(TCPInterfaceTest, PortInUseGivesUnableToStartUntilItIsFree)
{
    _tcp.stop();
    auto holder = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("0.0.0.0", 0));
    _engine.config().set("interfaces.tcp.port", holder->address().port());
    EXPECT_FALSE(_tcp.start());
    EXPECT_EQ(_tcp.getState(), InterfaceState::UnableToStart);
    EXPECT_NE(_tcp.getError().find("in use"), std::string::npos) << _tcp.getError();
    _tcp.stop();
    EXPECT_EQ(_tcp.getState(), InterfaceState::UnableToStart);

    holder.reset();
    EXPECT_TRUE(_tcp.start());
    EXPECT_EQ(_tcp.getState(), InterfaceState::Started);
    EXPECT_EQ(_tcp.getError(), "");
}

TEST(TCPInterface, DestroyedWhileRunningReportsItsClients)
{
    TestEngine engine;
    engine.config().set("interfaces.tcp.port", freeTcpPort());
    FakeHost host;
    auto tcp = std::make_unique<TCPInterface>(host);
    ASSERT_TRUE(tcp->start());
    FrameClient client(tcp->boundPort());
    ASSERT_TRUE(waitFor([&] { return tcp->numClients() == 1; }));
    tcp.reset();
    EXPECT_EQ(host.removed(), host.added());
    EXPECT_TRUE(client.closedByServer());
}

TEST(TCPInterface, SwitchedOffListensNowhere)
{
    TestEngine engine;
    engine.config().set("interfaces.tcp.enable", false);
    FakeHost host;
    TCPInterface tcp(host);
    EXPECT_EQ(tcp.getState(), InterfaceState::NotSupported);
    EXPECT_FALSE(tcp.start());
    EXPECT_EQ(tcp.getState(), InterfaceState::Disabled);
    EXPECT_EQ(tcp.boundPort(), 0);
}

// Sets the soft limit of open descriptors for the life of the object.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &_saved);
        rlimit tight = _saved;
        tight.rlim_cur = limit;
        _set = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool isSet() const { return _set; }
    void restore()
    {
        if (_set)
            setrlimit(RLIMIT_NOFILE, &_saved);
        _set = false;
    }

private:
    rlimit _saved{};
    bool _set = false;
};

// Sends UBSan's reports to /dev/null for the life of the object, in a build
// with UBSan (a no-op elsewhere). UBSan checks an object whose vtable it has not
// met yet by writing that vtable through a pipe; while a test holds every
// descriptor it cannot open one, so it reports each such object, in our code and
// in Poco's, as having an "invalid vptr". Those reports are false, and none of
// UBSan's type suppressions can match them, since matching needs the same read.
// The descriptor for /dev/null is opened before the descriptors run out; at the
// end the reports go back to standard error.
class QuietUBSan
{
public:
    QuietUBSan()
    {
        // UBSan has its own copy of the report settings beside ASan's: ask it.
        void* ubsan = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
        if (ubsan == nullptr)
            return;
        _setReportFd = reinterpret_cast<SetReportFd>(::dlsym(ubsan, "__sanitizer_set_report_fd"));
        ::dlclose(ubsan);
        _null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (_setReportFd != nullptr && _null >= 0)
            _setReportFd(reinterpret_cast<void*>(static_cast<std::intptr_t>(_null)));
    }
    ~QuietUBSan()
    {
        if (_setReportFd != nullptr && _null >= 0)
            _setReportFd(reinterpret_cast<void*>(static_cast<std::intptr_t>(STDERR_FILENO)));
        if (_null >= 0)
            ::close(_null);
    }
    QuietUBSan(const QuietUBSan&) = delete;
    QuietUBSan& operator=(const QuietUBSan&) = delete;

private:
    using SetReportFd = void (*)(void*);
    SetReportFd _setReportFd = nullptr;
    int _null = -1;
};

// Out of descriptors, the listener cannot take a waiting connection and the
// listening socket stays readable: it pauses instead of spinning, logs a few
// lines only, and takes the connection once descriptors are free again.
TEST_F(TCPInterfaceTest, AcceptWithoutDescriptorsPausesAndRecovers)
{
    CapturingChannel& log = captureLog("TCPInterfaceBase");
    std::optional<QuietUBSan> quiet(std::in_place);
    // Every descriptor below the lowest free one is in use: the limit leaves
    // room for the client's socket alone.
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    DescriptorLimit limit(static_cast<rlim_t>(lowestFree) + 1);
    ASSERT_TRUE(limit.isSet());
    FrameClient client(_port);

    // A spinning listener would fail thousands of times before the third pause ended.
    ASSERT_TRUE(waitFor([&] { return _tcp.acceptFailures() >= 3; }));
    EXPECT_LT(_tcp.acceptFailures(), 10u);
    EXPECT_EQ(_tcp.numClients(), 0u);
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_LE(errors.size(), PeerLog::kLinesPerWindow);
    EXPECT_EQ(errors[0].rfind("tcp exception: ", 0), 0u) << errors[0];

    limit.restore();
    ASSERT_TRUE(waitFor([&] { return _tcp.numClients() == 1 && _host.added().size() == 1; }));
    quiet.reset();
    client.send(syncHashRequest("after"));
    EXPECT_EQ(client.receive().packet.getID(), "after");
}

// A peer that stops reading fills its queue and is closed; meanwhile sends to
// it never block and the other clients are served.
TEST_F(TCPInterfaceTest, PeerThatStopsReadingIsClosedWithoutStallingOthers)
{
    CapturingChannel& log = captureLog("TCPClient");
    Poco::UUID slowId;
    auto slow = connect(&slowId);
    slow->socket().setReceiveBufferSize(4096);
    auto other = connect();

    PacketHolder big;
    big.packet.setPassword(std::string(1024 * 1024, 'x'));
    int sends = 0;
    while (_host.carrierOf(slowId) != nullptr && sends < 200) {
        _tcp.send(slowId, big);
        ++sends;
        if (sends % 8 == 0) {
            other->send(syncHashRequest("alive"));
            EXPECT_EQ(other->receive().packet.getID(), "alive");
        }
        if (sends > 40)
            waitFor([&] { return _host.carrierOf(slowId) == nullptr; }, std::chrono::milliseconds(50));
    }
    EXPECT_LT(sends, 200);
    EXPECT_EQ(_host.carrierOf(slowId), nullptr);
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("does not read"), std::string::npos) << warnings[0];
    other->send(syncHashRequest("after"));
    EXPECT_EQ(other->receive().packet.getID(), "after");
}

// What a peer cannot take at once waits in its queue and leaves, in order,
// as the peer reads.
TEST_F(TCPInterfaceTest, SlowPeerGetsEveryQueuedFrameInOrder)
{
    Poco::UUID id;
    auto client = connect(&id);
    for (int i = 0; i < 24; ++i) {
        PacketHolder holder;
        holder.packet.setID(std::to_string(i)).setPassword(std::string(512 * 1024, static_cast<char>('a' + i)));
        _tcp.send(id, holder);
    }
    for (int i = 0; i < 24; ++i) {
        const PacketHolder holder = client->receive();
        ASSERT_EQ(holder.packet.getID(), std::to_string(i));
        EXPECT_EQ(holder.packet.getPassword(), std::string(512 * 1024, static_cast<char>('a' + i)));
    }
    EXPECT_NE(_host.carrierOf(id), nullptr);
}

// The Manager holds its lock while it sends through an interface, and an
// encrypted reply's key lookup takes that lock from the reactor thread: the
// interface must never hold its own lock across the lookup.
TEST_F(TCPInterfaceTest, EncryptedRepliesAndManagerSendsNeverDeadlock)
{
    _host.encryptReplies = true;
    Poco::UUID id;
    auto client = connect(&id);
    std::thread pusher([&] {
        PacketHolder keepAlive;
        keepAlive.packet.setKeepAlive(true);
        keepAlive.encrypted = true;
        for (int i = 0; i < 2000; ++i) {
            _host.sendFromInterface(id, keepAlive);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i)
        client->send(syncHashRequest("r"));
    int replies = 0;
    int keepAlives = 0;
    while (replies < 200 || keepAlives < 2000) {
        const PacketHolder holder = client->receive();
        EXPECT_TRUE(holder.encrypted);
        if (holder.packet.getAction() == 10) {
            EXPECT_EQ(holder.packet.getHash(), 42);
            ++replies;
        } else {
            EXPECT_TRUE(holder.packet.getKeepAlive());
            ++keepAlives;
        }
    }
    pusher.join();
}

// A client whose connection has its share in progress is read no further after the
// packet that filled it; resumeReading takes up the frames it had read already.
TEST_F(TCPInterfaceTest, BackloggedClientIsReadAgainOnlyOnResume)
{
    Poco::UUID id;
    std::unique_ptr<FrameClient> phone = connect(&id);
    _host.setFull(true);
    ByteVector both = frameOf(syncHashRequest("one"));
    const ByteVector two = frameOf(syncHashRequest("two"));
    both.insert(both.end(), two.begin(), two.end());
    phone->sendBytes(both);
    ASSERT_TRUE(waitFor([&] { return _host.heldBack() >= 1; }));
    EXPECT_EQ(1u, _host.received().size());
    _host.setFull(false);
    _tcp.resumeReading(id);
    EXPECT_EQ("one", phone->receive().packet.getID());
    EXPECT_EQ("two", phone->receive().packet.getID());
}

} // namespace
