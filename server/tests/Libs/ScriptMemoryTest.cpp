#include "Libs/ScriptMemory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

#include "Fakes/ResidentMemory.h"
#include "Fakes/ScriptedHttpServer.h"
#include "Fakes/TcpPeer.h"
#include "Libs/HttpTestSupport.h"
#include "Libs/ScriptGuard.h"

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// The resident memory that running `code` added at its peak: the process's peak is
// reset first, and the C library's free memory handed back, so the peak is the code's.
std::size_t residentPeakOf(ScriptState& script, const std::string& code, std::string& error)
{
    lua_gc(script.get(), LUA_GCCOLLECT, 0);
    const std::size_t before = resetResidentPeak();
    error = script.run(code);
    const std::size_t peak = statusBytes("VmHWM");
    return peak > before ? peak - before : 0;
}

TEST(ScriptMemory, HeapAndChargesShareOneCapAndChargesReturnWhenTheyGo)
{
    auto memory = std::make_shared<ScriptMemory>(100);
    memory->heapChanged(0, 30);
    MemoryCharge first(memory);
    EXPECT_TRUE(first.resize(60));
    EXPECT_FALSE(first.grow(11));  // 30 + 71 > 100
    EXPECT_EQ(60u, first.bytes());
    EXPECT_FALSE(memory->heapFits(0, 11));
    EXPECT_TRUE(memory->heapFits(20, 30));
    {
        MemoryCharge second(memory);
        EXPECT_TRUE(second.grow(10));
        EXPECT_THROW(second.require(11), MemoryRefused);
        MemoryCharge moved = std::move(second);
        EXPECT_EQ(70u, memory->native());
    }
    EXPECT_EQ(60u, memory->native());
    EXPECT_FALSE(first.grow(std::numeric_limits<std::size_t>::max()));
    first.resize(0);
    EXPECT_EQ(0u, memory->native());
    // Without memory a charge counts nothing and refuses nothing; a cap of 0 is none.
    MemoryCharge none;
    EXPECT_TRUE(none.resize(std::size_t(1) << 40));
    MemoryCharge unbounded(std::make_shared<ScriptMemory>(0));
    EXPECT_TRUE(unbounded.resize(std::size_t(1) << 40));
}

TEST(ScriptMemory, ChargesFromManyThreadsPassTheCapByOneChargeAtMost)
{
    const std::size_t kThreads = 4;
    auto memory = std::make_shared<ScriptMemory>(1000);
    std::atomic<std::size_t> highest{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            MemoryCharge charge(memory);
            for (int i = 0; i < 20000; ++i) {
                if (charge.grow(100)) {
                    std::size_t seen = memory->native();
                    std::size_t high = highest.load();
                    while (seen > high && !highest.compare_exchange_weak(high, seen)) {
                    }
                }
                if (i % 8 == 7) charge.resize(0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_LE(highest.load(), 1000u + kThreads * 100);
    EXPECT_EQ(0u, memory->native());
}

TEST(ScriptMemory, ReservedRoomGrowsByDoublingOrToWhatFitsBesideTheOldBlockAndARefusalChangesNothing)
{
    auto memory = std::make_shared<ScriptMemory>(1000);
    MemoryCharge charge(memory);
    std::string text;
    appendCharged(text, charge, std::string(200, 'a').data(), 200);
    EXPECT_EQ(200u, charge.bytes());
    appendCharged(text, charge, std::string(150, 'b').data(), 150);  // doubled: 400 beside the old 200
    EXPECT_EQ(400u, charge.bytes());
    EXPECT_GE(text.capacity(), 400u);
    appendCharged(text, charge, std::string(100, 'c').data(), 100);  // 800 beside 400 does not fit: 600 does
    EXPECT_EQ(600u, charge.bytes());
    EXPECT_EQ(600u, text.capacity());
    EXPECT_EQ(600u, memory->native());
    // 650 would fit the cap alone, but not beside the 600 it is copied from.
    EXPECT_THROW(appendCharged(text, charge, std::string(200, 'd').data(), 200), MemoryRefused);
    EXPECT_EQ(450u, text.size());
    EXPECT_EQ(600u, charge.bytes());
    EXPECT_EQ(600u, memory->native());
}

// A guarded instance state with a 16 MiB cap, its modules' buffers counted in.
class GuardedMemoryTest : public ::testing::Test
{
protected:
    static ScriptLimits limits()
    {
        ScriptLimits limits;
        limits.memoryBytes = 16 * kMiB;
        return limits;
    }

    // What the next call can still hold after a refusal: a quarter of the cap in a
    // buffer, and its text (twice, while string.rep builds it).
    std::string nextCallWrites()
    {
        return script.run("local b = libs.buffer.new() b:write(string.rep('y', 4 * 1048576))");
    }

    const ScriptLimits _limits = limits();
    ScriptState script{true, &_limits};
};

TEST_F(GuardedMemoryTest, NativeBuffersEndTheCallAtTheCapAndTheNextCallHasTheRoomBack)
{
    ScriptedHttpServer server([](const ScriptedHttpServer::Seen&, Poco::Net::HTTPServerResponse& response) {
        const std::string body(24 * kMiB, 'h');
        response.sendBuffer(body.data(), body.size());
    });
    const struct
    {
        const char* name;
        std::string code;
    } cases[] = {
        {"buffer writes", "local b = libs.buffer.new() local s = string.rep('x', 65536) while true do b:write(s) end"},
        {"buffer strings", "local b = libs.buffer.new() local s = string.rep('x', 65536) while true do b:writestring(s) end"},
        {"buffer text form", "local b = libs.buffer.new() b:write(string.rep('x', 4 * 1048576)) b:tohex()"},
        // The buffer fits, but not its copy in Lua beside the text the script holds.
        {"buffer read", "local keep = string.rep('k', 2 * 1048576) local b = libs.buffer.new() "
                        "local s = string.rep('x', 65536) for i = 1, 96 do b:write(s) end local t = b:read()"},
        {"base64", "libs.data.tobase64(string.rep('x', 4 * 1048576))"},
        {"base32", "libs.data.tobase32(string.rep('x', 4 * 1048576))"},
        {"json text", "libs.data.fromjson('[' .. string.rep('0,', 1048576) .. '0]')"},
        {"process output", "libs.ps.run('head -c 33554432 /dev/zero')"},
        {"http body", "libs.http.get('" + server.url("/big") + "')"},
    };
    ASSERT_EQ("", nextCallWrites());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kNotEnoughMemory, script.run(c.code));
        EXPECT_EQ("", nextCallWrites());
    }
    // Buffers dropped as garbage give their room back to the next write, though the
    // collector never counted them.
    EXPECT_EQ("", script.run("for i = 1, 64 do local b = libs.buffer.new() b:write(string.rep('z', 1048576)) end"));
}

TEST_F(GuardedMemoryTest, ConversionsNearTheCapHoldNoMoreThanTheCap)
{
    if (kSanitized) GTEST_SKIP() << "the resident size of a sanitized build is not the program's";
    const struct
    {
        const char* name;
        std::string code;
        const char* error;
    } cases[] = {
        // The text (twice while string.rep builds it) and the buffer it is written to.
        {"string write", "local b = libs.buffer.new() b:writestring(string.rep('x', 4 * 1048576))", ""},
        {"non-ASCII string write", "local b = libs.buffer.new('latin1') b:writestring(string.rep('\\195\\169', 2 * 1048576))", ""},
        {"line write", "local b = libs.buffer.new() b:writeline(string.rep('x', 4 * 1048576))", ""},
        // A buffer grown by small writes until the cap refuses it.
        {"writes to the cap", "local b = libs.buffer.new() local s = string.rep('x', 65536) while true do b:write(s) end",
         kNotEnoughMemory},
        {"base64", "local t = libs.data.tobase64(string.rep('x', 3 * 1048576)) assert(#t == 4 * 1048576)", ""},
        {"base64 back", "local t = libs.data.frombase64(string.rep('eHh4', 1048576)) assert(#t == 3 * 1048576)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::size_t peak = residentPeakOf(script, c.code, error);
        EXPECT_EQ(c.error, error);
        // The margin covers what the cap does not count: the C library's slack and the
        // pages of the Lua state's own arena around its heap.
        EXPECT_LE(peak, 16 * kMiB + 4 * kMiB);
    }
}

TEST_F(GuardedMemoryTest, ACallAfterOneThatLeftALargeBufferBehindHasItsRoom)
{
    // The dead buffer and its text hold more than the next call leaves free.
    ASSERT_EQ("", script.run("local b = libs.buffer.new() b:write(string.rep('x', 4 * 1048576))"));
    EXPECT_EQ("", script.run("local s = string.rep('y', 4 * 1048576)"));
    ASSERT_EQ("", script.run("local b = libs.buffer.new() b:writestring(string.rep('x', 4 * 1048576))"));
    EXPECT_EQ("", script.run("local t = libs.data.tobase64(string.rep('z', 2 * 1048576))"));
}

// A run handed a large argument, pushed inside it (an action) or just before its call (a
// callback), leaves nothing of it in the heap once over, unless the script keeps it.
TEST_F(GuardedMemoryTest, ARunThatLeftALargeArgumentBehindEndsWithACollection)
{
    lua_State* L = script.get();
    ASSERT_EQ("", script.run("kept = {} function drop(s) end function keep(s) kept[#kept + 1] = s end"));
    char letter = 'a';  // each argument its own text: Lua keeps one copy of equal texts
    auto heapKiB = [L] { return static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)); };
    for (const bool inside : {true, false})
        for (const char* function : {"drop", "keep"}) {
            SCOPED_TRACE(std::string(function) + (inside ? " inside" : " before"));
            const std::string argument(4 * kMiB, letter++);
            lua_gc(L, LUA_GCCOLLECT, 0);
            const std::size_t before = heapKiB();
            lua_getglobal(L, function);
            {
                std::unique_ptr<ScriptGuard::Run> run(inside ? new ScriptGuard::Run(L) : nullptr);
                lua_pushlstring(L, argument.data(), argument.size());
                ASSERT_EQ(0, ScriptGuard::call(L, 1, 0));
            }
            if (std::string(function) == "drop")
                EXPECT_LT(heapKiB(), before + 64) << before;
            else
                EXPECT_GE(heapKiB(), before + argument.size() / 1024) << before;
        }
}

TEST_F(GuardedMemoryTest, ABodyThatDoesNotFitBesideWhatTheScriptHoldsReachesTheCallbackAsAnError)
{
    ScriptedHttpServer server([](const ScriptedHttpServer::Seen& seen, Poco::Net::HTTPServerResponse& response) {
        const std::string body(seen.uri == "/small" ? 1024 : 6 * kMiB, 'h');
        response.sendBuffer(body.data(), body.size());
    });
    LoopScript lua(script);
    // 4 MiB held by the script: the 6 MiB body is read, but it and its copy in Lua
    // do not fit beside it.
    ASSERT_EQ("", lua.run("held = string.rep('k', 4 * 1048576) results = {}\n"
                          "local function keep(name) return function(e, b)\n"
                          "  results[name] = tostring(e) .. ',' .. type(b) .. ',' .. (type(b) == 'string' and #b or 0) end end\n"
                          "libs.http.get('" + server.url("/big") + "', keep('get'))\n"
                          "libs.http.request({url = '" + server.url("/big") + "'}, keep('request'))"));
    EXPECT_EQ("not enough memory,nil,0", lua.await("results.get ~= nil", "results.get"));
    EXPECT_EQ("not enough memory,nil,0", lua.await("results.request ~= nil", "results.request"));
    // Without the text held, the same body reaches the callback whole.
    ASSERT_EQ("", lua.run("held = nil results = {}\n"
                          "libs.http.get('" + server.url("/big") + "', function(e, b)\n"
                          "  results.get = tostring(e) .. ',' .. type(b) .. ',' .. #b end)"));
    EXPECT_EQ("nil,string,6291456", lua.await("results.get ~= nil", "results.get"));
    EXPECT_EQ("", nextCallWrites());
}

// Files and bodies are charged before they are held: one far past the cap is refused
// without the process growing by it, and at the edge (the bytes and their copy in Lua
// together against the cap) every form reads or refuses alike.
TEST_F(GuardedMemoryTest, FilesAndBodiesAreChargedBeforeTheyAreHeld)
{
    const std::size_t under = 7 * kMiB;
    const std::size_t over = 8 * kMiB + 64 * 1024;
    const std::size_t huge = std::size_t(1) << 30;
    const auto sizeOf = [&](const std::string& name) {
        return name.find("under") != std::string::npos ? under : name.find("over") != std::string::npos ? over : huge;
    };
    ScriptedHttpServer server([&](const ScriptedHttpServer::Seen& seen, Poco::Net::HTTPServerResponse& response) {
        // Sent in pieces: the test's own copy of a body would weigh in its peak.
        const std::size_t size = sizeOf(seen.uri);
        response.setContentLength64(static_cast<Poco::UInt64>(size));
        std::ostream& out = response.send();
        const std::string piece(65536, 'h');
        for (std::size_t sent = 0; sent < size && out; sent += piece.size())
            out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - sent)));
    });
    const std::string folder = script.folder().path();
    for (const char* name : {"under", "over", "huge"}) {
        std::ofstream file(folder + "/" + name);
        if (std::string(name) == "huge") {
            // Sparse: no disk space taken.
            file.close();
            ASSERT_EQ(0, ::truncate((folder + "/huge").c_str(), static_cast<off_t>(huge)));
        } else {
            file << std::string(sizeOf(name), 'f');
        }
    }
    const auto read = [&](const std::string& call, const std::string& name) {
        return "local t = " + call + " assert(#t == " + std::to_string(sizeOf(name)) + ")";
    };
    const std::string file = folder + "/";
    const struct
    {
        std::string code;
        const char* error;
    } cases[] = {
        {read("libs.fs.read('" + file + "under')", "under"), ""},
        {"local t = libs.fs.readlines('" + file + "under') assert(#t[1] == " + std::to_string(under) + ")", ""},
        {read("libs.http.get('" + server.url("/under") + "')", "under"), ""},
        {read("libs.http.post('" + server.url("/under") + "', 'x')", "under"), ""},
        {read("libs.http.request({url = '" + server.url("/under") + "'}).content", "under"), ""},
        {read("libs.fs.read('" + file + "over')", "over"), kNotEnoughMemory},
        {read("libs.http.get('" + server.url("/over") + "')", "over"), kNotEnoughMemory},
        {read("libs.http.request({url = '" + server.url("/over") + "'}).content", "over"), kNotEnoughMemory},
        {read("libs.fs.read('" + file + "huge')", "huge"), kNotEnoughMemory},
        {"libs.fs.readlines('" + file + "huge')", kNotEnoughMemory},
        {"libs.fs.read('/dev/zero')", kNotEnoughMemory},
        {read("libs.http.get('" + server.url("/huge") + "')", "huge"), kNotEnoughMemory},
        {read("libs.http.request({url = '" + server.url("/huge") + "'}).content", "huge"), kNotEnoughMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string error;
        const std::size_t peak = residentPeakOf(script, c.code, error);
        EXPECT_EQ(c.error, error);
        // As for the conversions: the cap and what it does not count (slack, arena pages).
        if (!kSanitized) {
            EXPECT_LE(peak, 16 * kMiB + 4 * kMiB);
        }
    }
}

// A script socket connected to `peer` that counts what it receives in `got` and lists
// its errors and its close in `events`.
void connectCounting(LoopScript& lua, TcpPeer& peer)
{
    ASSERT_EQ("", lua.run("events = {} got = 0 s = libs.socket.new()\n"
                          "s:ondata(function(d) got = got + #d end)\n"
                          "s:onerror(function(m) events[#events + 1] = m end)\n"
                          "s:onclose(function() events[#events + 1] = 'close' end)\n"
                          "s:connect('127.0.0.1', " + std::to_string(peer.port()) + ")"));
    ASSERT_TRUE(peer.accept());
}

// A peer that sends four times the cap while the loop is held: the socket reads one
// piece and waits, the peer's sending stalls, and once the loop is free every byte
// reaches the script, nothing refused.
TEST_F(GuardedMemoryTest, SocketDataBeyondTheCapWaitsInThePeerAndAllOfItArrives)
{
    TcpPeer peer;
    LoopScript lua(script);
    ASSERT_NO_FATAL_FAILURE(connectCounting(lua, peer));
    const std::size_t total = 64 * kMiB;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> holding{false};
    std::atomic<bool> stalled{false};
    std::atomic<bool> released{false};
    // The hold ends once the sending has made no progress for 2 s (a sender starved on
    // a busy machine pauses for less), or after a minute.
    script.loop().post([&] {
        holding = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::size_t last = 0;
        for (int quiet = 0; quiet < 20 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            quiet = sent > 0 && sent == last ? quiet + 1 : 0;
            last = sent;
        }
        stalled = sent < total;
        released = true;
    });
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::thread sender([&] {
        const std::string piece(64 * 1024, 's');
        try {
            while (sent < total) {
                peer.send(piece);
                sent += piece.size();
            }
            peer.close();
        } catch (const Poco::Exception&) {
            // The connection was closed under the sender.
        }
    });
    // The script's calls queue behind the hold: wait for its end first.
    ASSERT_TRUE(eventually([&] { return released.load(); }, std::chrono::seconds(90)));
    EXPECT_EQ("close", lua.await("events[1] ~= nil", "events[1]", std::chrono::seconds(60)));
    sender.join();
    EXPECT_TRUE(stalled.load());
    EXPECT_EQ(std::to_string(total), lua.eval("string.format('%d', got)"));
    EXPECT_EQ("1", lua.eval("#events"));
    EXPECT_EQ("", nextCallWrites());
}

// When not even one read fits under the cap, the connection ends as at a failed receive.
TEST_F(GuardedMemoryTest, SocketDataThatDoesNotFitEndsTheConnectionWithTheError)
{
    TcpPeer peer;
    LoopScript lua(script);
    ASSERT_NO_FATAL_FAILURE(connectCounting(lua, peer));
    // Buffers take all the room there is but a reserve, in pieces down to 64 bytes, and
    // the reserve goes last: the room left (the reserve and less than a piece beside it)
    // is less than one read's charge (1 KiB and its overhead) and enough for the handlers.
    // Their appends land in slots of `events` made before, and nothing loads a chunk of
    // the test's (each leaves garbage on the heap) before the refusal has been heard.
    ASSERT_EQ("", lua.run("events[1], events[2], events[3] = 0, 0, 0 events[1], events[2], events[3] = nil, nil, nil\n"
                          "local reserve = libs.buffer.new() reserve:write(string.rep('r', 768))\n"
                          "pieces = {string.rep('x', 65536), string.rep('x', 4096), string.rep('x', 256),\n"
                          "  string.rep('x', 64)}\n"
                          "full = {} for i = 1, 1024 do full[i] = 0 end local n = 0\n"
                          "local function add(s) local b = libs.buffer.new() b:write(s) n = n + 1 full[n] = b end\n"
                          "for _, s in ipairs(pieces) do while pcall(add, s) do end end\n"
                          "collectgarbage() while pcall(add, pieces[4]) do end\n"
                          "reserve = nil collectgarbage()"));
    peer.send(std::string(64 * 1024, 'd'));
    ASSERT_TRUE(peer.sawEnd());
    EXPECT_EQ("not enough memory", lua.await("events[2] ~= nil", "events[1]"));
    EXPECT_EQ("close", lua.eval("events[2]"));
    EXPECT_EQ("0", lua.eval("got"));
}

}  // namespace
