#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Delegate.h>

#include "Fakes/Eventually.h"
#include "Libs/HttpTestSupport.h"
#include "Libs/LibSocket.h"
#include "Libs/LibSockets.h"
#include "Libs/LuaBarrier.h"
#include "Libs/SimpleSocket.h"
#include "Fakes/TcpPeer.h"

namespace {

// Records a SimpleSocket's events as "connected", "data:<bytes>", "error:<text>",
// "closed", with the thread each fired on.
class EventLog
{
public:
    explicit EventLog(SimpleSocket& socket) : _socket(socket)
    {
        _socket.connectedEvent += Poco::delegate(this, &EventLog::onConnected);
        _socket.dataEvent += Poco::delegate(this, &EventLog::onData);
        _socket.errorEvent += Poco::delegate(this, &EventLog::onError);
        _socket.closedEvent += Poco::delegate(this, &EventLog::onClosed);
    }
    ~EventLog()
    {
        _socket.connectedEvent -= Poco::delegate(this, &EventLog::onConnected);
        _socket.dataEvent -= Poco::delegate(this, &EventLog::onData);
        _socket.errorEvent -= Poco::delegate(this, &EventLog::onError);
        _socket.closedEvent -= Poco::delegate(this, &EventLog::onClosed);
    }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _threads;
    }
    // While set, the hold of every data event is kept, so the socket reads no more.
    void keepHolds(bool keep)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _keepHolds = keep;
        if (!keep) _holds.clear();
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events.size();
    }
    std::string last() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events.empty() ? std::string() : _events.back();
    }
    bool has(const std::string& event) const
    {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    // The data events' bytes joined, and the largest chunk.
    std::string data(std::size_t* largest = nullptr) const
    {
        std::string bytes;
        for (const std::string& event : events()) {
            if (event.compare(0, 5, "data:") != 0) continue;
            bytes += event.substr(5);
            if (largest) *largest = std::max(*largest, event.size() - 5);
        }
        return bytes;
    }

private:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(event);
        _threads.push_back(std::this_thread::get_id());
    }
    void onConnected(SimpleSocket::ConnectedArgs&) { add("connected"); }
    void onData(SimpleSocket::DataArgs& args)
    {
        add("data:" + args.data);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_keepHolds) _holds.push_back(args.hold);
    }
    void onError(SimpleSocket::ErrorArgs& args) { add("error:" + args.message); }
    void onClosed(SimpleSocket::ClosedArgs&) { add("closed"); }

    SimpleSocket& _socket;
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
    std::vector<std::thread::id> _threads;
    bool _keepHolds = false;
    std::vector<SimpleSocket::ReadHold> _holds;
};

// 3 000 bytes with zero bytes among them.
std::string patternBytes()
{
    std::string bytes(3000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? 0 : 'a' + i % 26);
    return bytes;
}

TEST(SimpleSocket, ReportsConnectDataAndThePeersCloseInOrder)
{
    TcpPeer peer;
    SimpleSocket socket;
    EventLog log(socket);
    socket.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    peer.send(std::string("a\0c", 3));
    peer.close();
    ASSERT_TRUE(eventually([&] { return log.has("closed"); }));
    EXPECT_EQ((std::vector<std::string>{"connected", std::string("data:a\0c", 8), "closed"}), log.events());
    EXPECT_FALSE(socket.isConnected());
    EXPECT_NE(std::this_thread::get_id(), log.threads().front());
}

TEST(SimpleSocket, DeliversLargeWritesWholeWithZeroBytes)
{
    TcpPeer peer;
    SimpleSocket socket;
    EventLog log(socket);
    socket.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    const std::string bytes = patternBytes();
    peer.send(bytes);
    ASSERT_TRUE(eventually([&] { return log.data().size() >= bytes.size(); }));
    EXPECT_EQ(bytes, log.data());
    EXPECT_TRUE(socket.isConnected());

    // A send larger than the socket buffers is written whole, zero bytes included.
    std::string big(4 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = 'x';
    std::thread reader([&] { EXPECT_EQ(big, peer.receive(big.size())); });
    socket.send(big);
    reader.join();
}

// A peer that sends far more than the system buffers while the data's hold is kept:
// one event, the peer's sending stalls; once the hold goes, every byte arrives in
// order, each event carrying what one read got: a full 1 KiB from a fast peer, never
// more.
TEST(SimpleSocket, AKeptHoldStopsTheReadingAndTheRestArrivesInOrderAfterIt)
{
    TcpPeer peer;
    SimpleSocket socket;
    EventLog log(socket);
    log.keepHolds(true);
    socket.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    std::string bytes(32 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 10);
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        const std::size_t piece = 64 * 1024;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            peer.send(bytes.substr(at, piece));
            sent += piece;
        }
        peer.close();
    });
    // Stalled: no progress over several polls (a sender starved on a busy machine
    // pauses for less).
    std::size_t last = 0;
    int quiet = 0;
    ASSERT_TRUE(eventually(
        [&] {
            quiet = sent > 0 && sent == last ? quiet + 1 : 0;
            last = sent;
            return quiet >= 10;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)));
    EXPECT_LT(sent.load(), bytes.size());
    EXPECT_EQ(2u, log.count());  // connected and one read

    log.keepHolds(false);
    // The last event alone is looked at: a copy of all would hold the reader's lock.
    ASSERT_TRUE(eventually([&] { return log.last() == "closed"; }, std::chrono::seconds(120)));
    sender.join();
    std::size_t largest = 0;
    EXPECT_TRUE(log.data(&largest) == bytes);
    EXPECT_EQ(1024u, largest);
}

TEST(SimpleSocket, AClosedPortGivesOneErrorAndNothingElse)
{
    SimpleSocket socket;
    EventLog log(socket);
    socket.connect("127.0.0.1", freeTcpPort());  // nothing listens there
    ASSERT_TRUE(eventually([&] { return !log.events().empty(); }));
    EXPECT_FALSE(socket.isConnected());
    socket.close();
    const auto events = log.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].find("error:Connection refused")) << events[0];
    EXPECT_THROW(socket.send("x"), Poco::Exception);
}

TEST(SimpleSocket, CloseFiresClosedBeforeItReturnsAndNothingAfter)
{
    TcpPeer peer;
    SimpleSocket socket;
    EventLog log(socket);
    // The port counts modulo 65536.
    socket.connect("127.0.0.1", peer.port() + 65536);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(socket.isConnected());
    socket.close();
    EXPECT_EQ((std::vector<std::string>{"connected", "closed"}), log.events());
    EXPECT_EQ(std::this_thread::get_id(), log.threads().back());
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(peer.sawEnd());
    socket.close();
    EXPECT_EQ(2u, log.events().size());
}

TEST(SimpleSocket, CloseAndDestructionDoNotWaitForAHostThatDoesNotAnswer)
{
    SilentHost silent;
    {
        SimpleSocket socket;
        EventLog log(socket);
        socket.connect("127.0.0.1", silent.port());
        socket.close();
        EXPECT_TRUE(log.events().empty());
    }
    // An object that never connected reports nothing and ends its thread.
    SimpleSocket idle;
    EventLog log(idle);
    idle.close();
    EXPECT_TRUE(log.events().empty());
    SimpleSocket pending;
    pending.connect("127.0.0.1", silent.port());
}

// Counts what reaches a sink, without running anything.
class CountingSink : public CallbackSink
{
public:
    ~CountingSink() override { revokeCallbacks(); }
    void fireCallback(Poco::SharedPtr<Callback>, Poco::SharedPtr<CallbackArgs>) override { ++fires; }
    void cancelCallback(Poco::SharedPtr<Callback> callback) override { cancelled.push_back(callback.get()); }

    std::atomic<int> fires{0};
    std::vector<Callback*> cancelled;
};

TEST(LibSocket, CancelsAReplacedHandlerAndAllOfThemAtItsEnd)
{
    CountingSink sink;
    const Poco::UUID id("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    Poco::SharedPtr<Callback> first(new Callback(&sink, id));
    Poco::SharedPtr<Callback> second(new Callback(&sink, id));
    Poco::SharedPtr<Callback> closing(new Callback(&sink, id));
    LibSockets registry(nullptr);
    {
        LibSocket socket(nullptr, &registry);
        EXPECT_EQ(1u, registry.size());
        socket.setOnData(first);
        socket.setOnData(second);
        socket.setOnClose(closing);
        EXPECT_EQ((std::vector<Callback*>{first.get()}), sink.cancelled);
    }
    EXPECT_EQ((std::vector<Callback*>{first.get(), closing.get(), second.get()}), sink.cancelled);
    EXPECT_EQ(0u, registry.size());
}

// The Lua side: a prepared instance state whose callbacks run on its test loop.
class SocketModuleTest : public ::testing::Test
{
protected:
    SocketModuleTest()
    {
        loopThread = script.loop().threadId();
        lua_register(script.get(), "onloop", [](lua_State* state) {
            lua_pushboolean(state, std::this_thread::get_id() == loopThread);
            return 1;
        });
        lua.run("events = {} received = {} largest = 0 function note(e) events[#events + 1] = e end");
    }

    // Makes `s` with handlers that note every event (and whether it ran on the loop).
    void openSocket(int port)
    {
        ASSERT_EQ("", lua.run("s = libs.socket.new()\n"
                              "s:onconnect(function() note(onloop() and 'connect' or 'off loop') end)\n"
                              "s:ondata(function(d) note('data') received[#received + 1] = d\n"
                              "  largest = math.max(largest, #d) end)\n"
                              "s:onclose(function() note('close') end)\n"
                              "s:onerror(function(m) note('error:' .. m) end)\n"
                              "s:connect('127.0.0.1', " + std::to_string(port) + ")"));
    }

    static std::thread::id loopThread;
    ScriptState script;
    LoopScript lua{script};
};

std::thread::id SocketModuleTest::loopThread;

TEST_F(SocketModuleTest, EventsReachTheScriptInOrderOnTheEventLoop)
{
    TcpPeer peer;
    openSocket(peer.port());
    ASSERT_TRUE(peer.accept());
    const std::string bytes = patternBytes();
    peer.send(bytes);
    peer.close();
    EXPECT_EQ("connect", lua.await("events[#events] == 'close'", "events[1]"));
    EXPECT_EQ("close", lua.eval("events[#events]"));
    EXPECT_EQ(bytes, lua.eval("table.concat(received)"));
    EXPECT_EQ("true", lua.eval("largest <= " + std::to_string(SimpleSocket::kReadSize)));
    EXPECT_EQ("false", lua.eval("s:connected()"));
    // The peer's close leaves the object: connecting again takes close first.
    EXPECT_EQ("", lua.run("s:connect('127.0.0.1', 1)"));
    EXPECT_EQ("", lua.run("s:close() s:connect('127.0.0.1', " + std::to_string(peer.port()) + ")"));
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ("true", lua.await("events[#events] == 'connect'", "s:connected()"));
}

// A fast peer's 8 MiB reach the script whole and in order, one callback per read of at
// most 1 KiB, each run before the next read.
TEST_F(SocketModuleTest, AFastPeersMegabytesArriveWholeInChunksOfAtMostOneKilobyte)
{
    TcpPeer peer;
    openSocket(peer.port());
    ASSERT_TRUE(peer.accept());
    std::string bytes(8 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 10);
    std::thread sender([&] {
        peer.send(bytes);
        peer.close();
    });
    EXPECT_EQ("1024", lua.await("events[#events] == 'close'", "largest", std::chrono::seconds(120)));
    sender.join();
    EXPECT_TRUE(lua.eval("table.concat(received)") == bytes);
    EXPECT_EQ("true", lua.eval("#received >= 8192"));
}

TEST_F(SocketModuleTest, WriteSendsTheWholeTextAndCloseQueuesOnclose)
{
    TcpPeer peer;
    openSocket(peer.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_EQ("true", lua.await("events[1] == 'connect'", "s:connected()"));
    ASSERT_EQ("", lua.run("s:write('a\\0b') s:write(string.rep('z', 100000))"));
    EXPECT_EQ(std::string("a\0b", 3) + std::string(100000, 'z'), peer.receive(100003));
    // onclose is queued by close and runs once the calling code has returned.
    ASSERT_EQ("", lua.run("s:close() last_at_return = events[#events]"));
    EXPECT_EQ("connect", lua.eval("last_at_return"));
    EXPECT_EQ("close", lua.await("#events == 2", "events[2]"));
    EXPECT_TRUE(peer.sawEnd());
}

TEST_F(SocketModuleTest, AClosedPortGivesOneError)
{
    openSocket(freeTcpPort());
    const std::string error = lua.await("#events > 0", "events[1]");
    EXPECT_EQ(0u, error.find("error:Connection refused")) << error;
    EXPECT_EQ("false", lua.eval("s:connected()"));
    EXPECT_EQ("1", lua.eval("#events"));
}

TEST_F(SocketModuleTest, ErrorsOfMisuse)
{
    const struct
    {
        const char* code;
        const char* error;
    } cases[] = {
        {"libs.socket.new():write('x')", "Exception: Socket not connected"},
        {"libs.socket.new():connected()", "Null pointer"},
        {"libs.socket.new():ondata()", "caught (...)"},
        {"libs.socket.new().connect({}, 'h', 1)", "caught (...)"},
        {"libs.socket.new():connect('127.0.0.1', 'port')", "caught (...)"},
    };
    for (const auto& test : cases) EXPECT_EQ(test.error, lua.run(test.code)) << test.code;
    EXPECT_EQ("", lua.run("libs.socket.new():close()"));
    EXPECT_EQ("Socket", lua.eval("getmetatable(libs.socket.new()) == getmetatable(libs.socket.new()) and "
                                 "type(getmetatable(libs.socket.new()).connect) == 'function' and 'Socket'"));
}

TEST_F(SocketModuleTest, AReplacedHandlerNeverRunsAgain)
{
    TcpPeer peer;
    openSocket(peer.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_EQ("connect", lua.await("#events > 0", "events[1]"));
    ASSERT_EQ("", lua.run("old = 0 new = {} s:ondata(function(d) old = old + 1 end)\n"
                          "s:ondata(function(d) new[#new + 1] = d end)"));
    peer.send("after");
    EXPECT_EQ("after", lua.await("#new > 0", "table.concat(new)"));
    EXPECT_EQ("0", lua.eval("old"));
}

TEST_F(SocketModuleTest, CollectingADroppedSocketClosesItsConnection)
{
    TcpPeer peer;
    openSocket(peer.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_EQ("connect", lua.await("#events > 0", "events[1]"));
    EXPECT_EQ("1", lua.eval("#events"));
    ASSERT_EQ("", lua.run("s = nil collectgarbage() collectgarbage()"));
    EXPECT_TRUE(peer.sawEnd());
    EXPECT_EQ("close", lua.await("#events == 2", "events[2]"));
    EXPECT_EQ(0u, script.context()->libs().sockets().size());
}

TEST(SocketModule, AnInstanceWithOpenSocketsEndsAtOnce)
{
    TcpPeer peer;
    SilentHost silent;
    {
        ScriptState script;
        LoopScript lua(script);
        ASSERT_EQ("", lua.run("a = libs.socket.new() a:connect('127.0.0.1', " + std::to_string(peer.port()) +
                              ")\n"
                              "b = libs.socket.new() b:connect('127.0.0.1', " + std::to_string(silent.port()) +
                              ")"));
        ASSERT_TRUE(peer.accept());
        ASSERT_EQ("true", lua.eval("a:connected()"));
        EXPECT_EQ(2u, script.context()->libs().sockets().size());
    }
    EXPECT_TRUE(peer.sawEnd());
}

} // namespace
