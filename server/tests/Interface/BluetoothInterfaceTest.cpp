#include "Interface/BluetoothInterface.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <Poco/File.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/FakeBluetooth.h"
#include "InterfaceTestSupport.h"

using namespace interface_test;

namespace {

// A phone on the fake RFCOMM link.
class Phone
{
public:
    explicit Phone(const FakeBluetooth& fake) : _fd(fake.connectClient()) {}
    ~Phone() { hangUp(); }

    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    bool connected() const { return _fd >= 0; }

    void sendBytes(const ByteVector& bytes) { ASSERT_EQ(::write(_fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void send(const Packet& packet) { sendBytes(frameOf(packet)); }

    // The next packet; an empty ID "<none>" when nothing came within ten seconds or the link ended.
    PacketHolder receive()
    {
        std::vector<ByteVector> frames;
        while (_pending.empty()) {
            char data[4096];
            if (!readable(std::chrono::seconds(10)))
                return none();
            const ssize_t n = ::read(_fd, data, sizeof(data));
            if (n <= 0)
                return none();
            _buffer.insert(_buffer.end(), data, data + n);
            deframeBuffer(_buffer, frames);
            _pending.insert(_pending.end(), frames.begin(), frames.end());
            frames.clear();
        }
        ClientKeys keys;
        Poco::UUID id;
        PacketHolder holder;
        decodePacket(keys, id, _pending.front(), holder);
        _pending.erase(_pending.begin());
        return holder;
    }

    // True when the server ends the link within ten seconds.
    bool closedByServer()
    {
        char data[4096];
        while (readable(std::chrono::seconds(10))) {
            if (::read(_fd, data, sizeof(data)) <= 0)
                return true;
        }
        return false;
    }

    void hangUp()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    static PacketHolder none()
    {
        PacketHolder holder;
        holder.packet.setID("<none>");
        return holder;
    }

    bool readable(std::chrono::milliseconds limit)
    {
        pollfd fd = {_fd, POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
    }

    int _fd;
    ByteVector _buffer;
    std::vector<ByteVector> _pending;
};

class BluetoothInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Captured before the listener thread exists; it is read only by the test.
        _log = std::make_unique<LogCapture>("BluetoothInterface");
    }

    BluetoothInterface& make()
    {
        _bt = std::make_unique<BluetoothInterface>(_host, _fake.calls());
        return *_bt;
    }

    // Starts and connects one phone; waits until the host knows it.
    Poco::UUID connectPhone(std::unique_ptr<Phone>& phone)
    {
        const std::size_t before = _host.added().size();
        phone = std::make_unique<Phone>(_fake);
        EXPECT_TRUE(phone->connected());
        EXPECT_TRUE(waitFor([&] { return _host.added().size() > before; }));
        return _host.added().empty() ? Poco::UUID() : _host.added().back();
    }

    bool logged(const std::string& text) const
    {
        const std::vector<std::string> texts = _log->channel().texts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::size_t count(const std::string& event) const
    {
        const std::vector<std::string> events = _fake.events();
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }

    TestEngine _engine;
    FakeHost _host;
    FakeBluetooth _fake;
    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<BluetoothInterface> _bt;
};

TEST_F(BluetoothInterfaceTest, MissingLibraryMakesTheInterfaceNotAvailable)
{
    BluetoothInterface bt(_host, "libbluetooth-missing.so.0");
    EXPECT_FALSE(bt.isAvailable());
    EXPECT_TRUE(logged("could not load bluetooth ("));
    EXPECT_FALSE(bt.start());
    EXPECT_EQ(InterfaceState::NotAvailable, bt.getState());
    EXPECT_EQ("", bt.getError());
    bt.stop();
    EXPECT_EQ(InterfaceState::NotAvailable, bt.getState());
}

// The system's library is loaded for real; with no SDP server on this machine the
// session cannot open.
TEST_F(BluetoothInterfaceTest, RealLibraryWithoutSdpServerCannotStart)
{
    if (Poco::File("/run/sdp").exists() || Poco::File("/var/run/sdp").exists())
        GTEST_SKIP() << "an SDP server runs here";
    BluetoothInterface bt(_host);
    if (!bt.isAvailable())
        GTEST_SKIP() << "libbluetooth.so.3 is not installed";
    EXPECT_TRUE(logged("loaded bluetooth"));
    EXPECT_FALSE(bt.start());
    EXPECT_EQ(InterfaceState::UnableToStart, bt.getState());
    EXPECT_EQ("Could not connect to SDP", bt.getError());
    EXPECT_TRUE(logged("bluetooth: could not connect to sdp"));
}

TEST_F(BluetoothInterfaceTest, SwitchedOffInTheConfigurationRegistersNothing)
{
    _engine.config().set("interfaces.bt.enable", false);
    EXPECT_FALSE(make().start());
    EXPECT_EQ(InterfaceState::Disabled, _bt->getState());
    EXPECT_TRUE(_fake.events().empty());
}

TEST_F(BluetoothInterfaceTest, StartRegistersTheServiceRecordAndListensOnChannel11)
{
    ASSERT_TRUE(make().start());
    EXPECT_EQ(InterfaceState::Started, _bt->getState());
    EXPECT_TRUE(logged("started bluetooth interface"));

    FakeBluetooth::Record record = _fake.record();
    const std::string uuid = "b4406055bac64426bb649d390b668328";
    EXPECT_EQ(uuid, record.serviceId);
    EXPECT_EQ("[" + uuid + "]", record.uuidSequences[0x0001]);
    EXPECT_EQ("[0x1002]", record.uuidSequences[0x0005]);
    EXPECT_EQ("[[[0x0100], [0x0003, dtd8:11]]]", record.protocols);
    EXPECT_EQ((std::vector<std::string>{"zrserver", "Skavlo", "Zelvo Remote Server"}), record.info);
    EXPECT_EQ(0u, _fake.liveLists());
    EXPECT_EQ(0u, _fake.liveData());
    EXPECT_EQ(1u, _fake.liveRecords());

    const std::vector<std::string> expected = {
        "connect 00:00:00:00:00:00 FF:FF:FF:00:00:00 flags 1",
        "register flags 0",
        "socket 31 1 3",
        "bind family 31 00:00:00:00:00:00 channel 11 length 10",
        "listen 10",
        "low-water 3",
    };
    EXPECT_EQ(expected, _fake.events());

    // A second start keeps the one record and the running listener.
    EXPECT_TRUE(_bt->start());
    EXPECT_EQ(1u, count("register flags 0"));

    _bt->stop();
    EXPECT_EQ(InterfaceState::Stopped, _bt->getState());
    EXPECT_EQ(1u, count("unregister"));
    EXPECT_EQ(1u, count("close"));
    EXPECT_EQ(0u, _fake.liveRecords());
}

// The library frees a record only when it unregisters it; otherwise it is still ours.
TEST_F(BluetoothInterfaceTest, ARecordThatFailsToUnregisterIsFreedOnce)
{
    _fake.unregisterResult = -1;
    ASSERT_TRUE(make().start());
    _bt->stop();
    EXPECT_EQ(1u, count("unregister"));
    EXPECT_EQ(0u, _fake.liveRecords());
    EXPECT_EQ(0u, count("free of an unknown record"));
}

TEST_F(BluetoothInterfaceTest, FailuresWhileStartingGiveUnableToStartWithTheReason)
{
    const struct
    {
        bool sdpServer;
        int registerResult;
        const char* failSocketCall;
        const char* error;
        bool sessionClosed;
    } cases[] = {
        {false, 0, "", "Could not connect to SDP", false},
        {true, -1, "", "Could not register SDP record", true},
        {true, 0, "socket", "Could not create RFCOMM socket: ", true},
        {true, 0, "bind", "Could not bind RFCOMM socket: ", true},
        {true, 0, "listen", "Could not listen on RFCOMM socket: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeHost host;
        FakeBluetooth fake;
        fake.sdpServerRunning = c.sdpServer;
        fake.registerResult = c.registerResult;
        fake.failSocketCall = c.failSocketCall;
        BluetoothInterface bt(host, fake.calls());
        EXPECT_FALSE(bt.start());
        EXPECT_EQ(InterfaceState::UnableToStart, bt.getState());
        EXPECT_EQ(0u, bt.getError().find(c.error)) << bt.getError();
        const std::vector<std::string> events = fake.events();
        EXPECT_EQ(c.sessionClosed, std::find(events.begin(), events.end(), "close") != events.end());
        EXPECT_EQ(0u, fake.liveLists());
        EXPECT_EQ(0u, fake.liveData());
        // A socket failure after registering unregisters, which frees the record.
        EXPECT_EQ(0u, fake.liveRecords());
        EXPECT_EQ(events.end(), std::find_if(events.begin(), events.end(), [](const std::string& e) {
                      return e.rfind("free of an unknown", 0) == 0;
                  }));
    }
}

TEST_F(BluetoothInterfaceTest, ClientsAreServedOneAtATimeWithTheirDeviceNames)
{
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> first;
    const Poco::UUID firstId = connectPhone(first);
    EXPECT_EQ("Phone " + FakeBluetooth::addressText(1), _host.nameOf(firstId));

    first->send(syncHashRequest("one"));
    const PacketHolder reply = first->receive();
    EXPECT_EQ("one", reply.packet.getID());
    EXPECT_EQ(42, reply.packet.getHash());

    // The second phone waits in the backlog while the first is served.
    _fake.deviceName = "";
    Phone second(_fake);
    first->send(syncHashRequest("again"));
    EXPECT_EQ("again", first->receive().packet.getID());
    EXPECT_EQ(1u, _host.added().size());

    // The first leaves half a frame behind; the second starts from an empty buffer.
    ByteVector half = frameOf(syncHashRequest("half"));
    half.resize(half.size() / 2);
    first->sendBytes(half);
    first->hangUp();
    ASSERT_TRUE(waitFor([&] { return _host.added().size() == 2; }));
    EXPECT_EQ(std::vector<Poco::UUID>{firstId}, _host.removed());
    EXPECT_EQ(" " + FakeBluetooth::addressText(2), _host.nameOf(_host.added().back()));
    second.send(syncHashRequest("two"));
    EXPECT_EQ("two", second.receive().packet.getID());
}

// A phone with its share of requests in progress waits, its frames unread, until it has
// room; a stop ends the wait.
TEST_F(BluetoothInterfaceTest, PhoneWithoutRoomIsReadNoFurtherUntilItHasRoom)
{
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    connectPhone(phone);
    _host.setFull(true);
    ByteVector both = frameOf(syncHashRequest("one"));
    const ByteVector two = frameOf(syncHashRequest("two"));
    both.insert(both.end(), two.begin(), two.end());
    phone->sendBytes(both);
    ASSERT_TRUE(waitFor([&] { return _host.roomWaits() >= 2; }));
    EXPECT_TRUE(_host.received().empty());
    _host.setFull(false);
    EXPECT_EQ("one", phone->receive().packet.getID());
    EXPECT_EQ("two", phone->receive().packet.getID());

    _host.setFull(true);
    const int waits = _host.roomWaits();
    phone->send(syncHashRequest("three"));
    ASSERT_TRUE(waitFor([&] { return _host.roomWaits() > waits + 1; }));
    _bt->stop();
    EXPECT_EQ(2u, _host.received().size());
}

// A name of full length is read to the buffer's end, no further, and shown as any text
// a peer chose: cut at 48 bytes.
TEST_F(BluetoothInterfaceTest, DeviceNameOfFullLengthIsCutAtTheBuffersEnd)
{
    _fake.nameFillsBuffer = true;
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    const Poco::UUID id = connectPhone(phone);
    EXPECT_EQ(std::string(48, 'N') + "... " + FakeBluetooth::addressText(1), _host.nameOf(id));
}

// Each of these ends only the link of the client that sent it: a length above the
// largest frame, a frame above 64 KiB before authentication, a failing handler.
TEST_F(BluetoothInterfaceTest, OverlongFrameOrFailingHandlerEndsOnlyThatClient)
{
    ASSERT_TRUE(make().start());
    const ByteVector overlong = {char(0x7f), char(0xff), char(0xff), char(0xff), 0, 0};
    const ByteVector unauthenticated = {0, char(0x01), 0, char(0x01), 0, 0};  // 64 KiB and one byte
    const ByteVector failing = frameOf(syncHashRequest("throw-poco"));
    for (const ByteVector* bytes : {&overlong, &unauthenticated, &failing}) {
        SCOPED_TRACE(bytes == &failing ? "failing" : bytes == &overlong ? "overlong" : "unauthenticated");
        std::unique_ptr<Phone> phone;
        const Poco::UUID id = connectPhone(phone);
        phone->sendBytes(*bytes);
        EXPECT_TRUE(phone->closedByServer());
        ASSERT_TRUE(waitFor([&] { return !_host.removed().empty() && _host.removed().back() == id; }));
        EXPECT_EQ(InterfaceState::Started, _bt->getState());
    }
    EXPECT_TRUE(logged("before authentication"));

    // A negative length drops the bytes received so far and keeps the link; an
    // authenticated connection may send a large frame.
    std::unique_ptr<Phone> next;
    const Poco::UUID id = connectPhone(next);
    next->sendBytes({char(0xff), char(0xff), char(0xff), char(0xff), 1, 2});
    ASSERT_TRUE(waitFor([&] { return logged("negative frame length"); }));
    next->send(syncHashRequest("next"));
    EXPECT_EQ("next", next->receive().packet.getID());
    _host.authenticate(id);
    Packet large = syncHashRequest("large");
    large.setPassword(std::string(100 * 1024, 'p'));
    next->send(large);
    EXPECT_EQ("large", next->receive().packet.getID());
}

// The buffer that holds an unfinished frame is charged before the bytes are kept, its
// capacity, never past the frame's end, and given back once it is whole; a refused
// charge ends the client.
TEST_F(BluetoothInterfaceTest, UnfinishedFramesAreChargedAndARefusalEndsTheClient)
{
    auto account = std::make_shared<RecordingFrameAccount>();
    _host.setFrameAccount(account);
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    const Poco::UUID id = connectPhone(phone);
    const ByteVector frame = frameOf(syncHashRequest("one"));
    const std::size_t half = frame.size() / 2;
    phone->sendBytes(ByteVector(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
    ASSERT_TRUE(waitFor([&] { return account->charges() == std::vector<std::size_t>{half}; }));
    phone->sendBytes(ByteVector(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
    EXPECT_EQ("one", phone->receive().packet.getID());
    EXPECT_EQ((std::vector<std::size_t>{half, frame.size(), 0}), account->charges());
    EXPECT_EQ((std::vector<bool>{false, false, true}), account->framed());

    account->setVerdict(FrameAccount::Verdict::Close);
    phone->sendBytes(ByteVector(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)));
    EXPECT_TRUE(phone->closedByServer());
    ASSERT_TRUE(waitFor([&] { return !_host.removed().empty() && _host.removed().back() == id; }));
    EXPECT_TRUE(_host.received().size() == 1);
}

// A client registered and then failing (its frame account cannot be made) is removed
// again, not left registered for good; the next one is served.
TEST_F(BluetoothInterfaceTest, AFailureAfterTheRegistrationRemovesTheClient)
{
    _host.failAccounts(true);
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> failing;
    const Poco::UUID id = connectPhone(failing);
    ASSERT_TRUE(waitFor([&] { return !_host.removed().empty(); }));
    EXPECT_EQ(id, _host.removed().front());
    _host.failAccounts(false);
    failing.reset();
    std::unique_ptr<Phone> next;
    connectPhone(next);
    next->send(syncHashRequest("next"));
    EXPECT_EQ("next", next->receive().packet.getID());
}

TEST_F(BluetoothInterfaceTest, CloseEndsTheCurrentClientOnly)
{
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    const Poco::UUID id = connectPhone(phone);

    _bt->close(Poco::UUIDGenerator::defaultGenerator().createRandom());
    EXPECT_TRUE(logged("bluetooth: unknown connection id"));
    EXPECT_TRUE(_host.removed().empty());

    _bt->close(id);
    EXPECT_TRUE(phone->closedByServer());
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1; }));
    EXPECT_EQ(id, _host.removed().front());
}

// The phone's connection is recorded before the host hears of it: a stop that comes
// from another thread while the host registers it ends that phone.
TEST_F(BluetoothInterfaceTest, StopDuringTheHandOverEndsTheNewPhone)
{
    _host.onAdded([this](const Poco::UUID& id) { std::thread([&] { _host.stopConnection(id); }).join(); });
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    const Poco::UUID id = connectPhone(phone);
    EXPECT_TRUE(phone->closedByServer());
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1; }));
    EXPECT_EQ(id, _host.removed().front());
    EXPECT_FALSE(logged("bluetooth: unknown connection id"));
}

// A packet meant for a connection that has ended never reaches the phone that
// connected after it.
TEST_F(BluetoothInterfaceTest, SendReachesOnlyTheClientItIsFor)
{
    ASSERT_TRUE(make().start());
    PacketHolder holder;
    holder.packet.setID("nobody");
    _bt->send(Poco::UUIDGenerator::defaultGenerator().createRandom(), holder);
    EXPECT_TRUE(logged("bluetooth: send but no connection"));

    std::unique_ptr<Phone> first;
    const Poco::UUID firstId = connectPhone(first);
    first->hangUp();
    ASSERT_TRUE(waitFor([&] { return _host.removed().size() == 1; }));
    std::unique_ptr<Phone> second;
    const Poco::UUID secondId = connectPhone(second);

    holder.packet.setID("for the first");
    _host.sendFromInterface(secondId, holder);  // as the Manager sends: its lock held
    _bt->send(firstId, holder);
    EXPECT_TRUE(logged("not the current client"));
    holder.packet.setID("for the second");
    _host.sendFromInterface(secondId, holder);
    EXPECT_EQ("for the first", second->receive().packet.getID());
    EXPECT_EQ("for the second", second->receive().packet.getID());
}

TEST_F(BluetoothInterfaceTest, StopWithAClientConnectedRemovesItAndUnregisters)
{
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    const Poco::UUID id = connectPhone(phone);
    _bt->stop();
    EXPECT_EQ(std::vector<Poco::UUID>{id}, _host.removed());
    EXPECT_TRUE(phone->closedByServer());
    EXPECT_EQ(InterfaceState::Stopped, _bt->getState());
    EXPECT_EQ(1u, count("unregister"));
    EXPECT_EQ(1u, count("close"));

    // Starts again with a new record, and the destructor stops it with a client connected.
    ASSERT_TRUE(_bt->start());
    EXPECT_EQ(2u, count("register flags 0"));
    connectPhone(phone);
    _bt.reset();
    EXPECT_EQ(2u, _host.removed().size());
    EXPECT_EQ(2u, count("unregister"));
}

TEST_F(BluetoothInterfaceTest, FailingAcceptPausesAndTheListenerGoesOn)
{
    _fake.failAccepts = 2;
    ASSERT_TRUE(make().start());
    std::unique_ptr<Phone> phone;
    connectPhone(phone);
    const auto failures = _fake.failedAccepts();
    ASSERT_EQ(2u, failures.size());
    EXPECT_GE(failures[1] - failures[0], std::chrono::milliseconds(BluetoothInterface::kPauseMs - 50));
    EXPECT_TRUE(logged("bluetooth: Could not accept a connection"));
    EXPECT_EQ(InterfaceState::Started, _bt->getState());
}

TEST_F(BluetoothInterfaceTest, ListenerThatLostItsSocketStopsWorkingAndStartsAgain)
{
    _fake.failAccepts = 1;
    _fake.acceptErrno = EBADF;
    ASSERT_TRUE(make().start());
    Phone phone(_fake);
    ASSERT_TRUE(waitFor([&] { return _bt->getState() == InterfaceState::StoppedWorking; }));
    EXPECT_EQ(0u, _bt->getError().find("Could not accept a connection"));

    ASSERT_TRUE(_bt->start());
    EXPECT_EQ(1u, count("unregister"));
    std::unique_ptr<Phone> next;
    connectPhone(next);
}

} // namespace
