#include "Interface/HTTP/HTTPGate.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "Fakes/Eventually.h"
#include "HTTPTestSupport.h"
#include "Interface/HTTP/HTTPReplies.h"
#include "Util/FileDescriptor.h"

namespace {

// The gate under a real interface, spoken to over real sockets as a slow or hostile
// client would.
class HTTPGateTest : public HTTPFixture
{
protected:
    // Bodies posted to /system/config are saved; packages go to a folder of their own.
    HTTPGateTest()
    {
        engine.config().setPath(Poco::Path(folder.file("zrserver.config")));
        engine.config().set("loader.custom", folder.file("custom"));
    }

    // Restarts the interface with a short head deadline.
    void restartWithDeadline(std::chrono::milliseconds deadline)
    {
        iface->stop();
        iface->setHeadDeadline(deadline);
        ASSERT_TRUE(iface->start());
        port = iface->boundPort();
    }

    static void send(Poco::Net::StreamSocket& socket, const std::string& text)
    {
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
    }

    // What arrives within `wait` (empty when nothing did); `closed` tells whether the
    // server closed the connection.
    static std::string receive(Poco::Net::StreamSocket& socket, std::chrono::milliseconds wait, bool& closed)
    {
        closed = false;
        socket.setReceiveTimeout(Poco::Timespan(wait.count() * 1000));
        char buffer[4096];
        try
        {
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            closed = n <= 0;
            return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        catch (const Poco::TimeoutException&)
        {
            return std::string();
        }
        catch (const Poco::Net::NetException&)
        {
            closed = true;  // reset
            return std::string();
        }
    }

    // What arrives until the server closes the connection; false (as `closed`) when it
    // stays open for five seconds.
    static std::string untilClosed(Poco::Net::StreamSocket& socket, bool& closed)
    {
        std::string received;
        closed = eventually([&] {
            bool gone = false;
            received += receive(socket, std::chrono::milliseconds(50), gone);
            return gone;
        });
        return received;
    }

    // The status codes of the replies in `text`, in order.
    static std::vector<int> statuses(const std::string& text)
    {
        std::vector<int> codes;
        for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
            codes.push_back(std::atoi(text.c_str() + at + 9));
        return codes;
    }

    // Sends `bytes` on a new connection from `source` and returns what comes back until
    // the server closes it.
    std::string exchange(const std::string& source, const std::string& bytes)
    {
        Poco::Net::StreamSocket socket = connectFrom(source, port);
        send(socket, bytes);
        bool closed = false;
        const std::string answer = untilClosed(socket, closed);
        EXPECT_TRUE(closed);
        return answer;
    }

    // Connections from `source` with a request begun and not ended; waits until the
    // gate reads them all.
    void hold(std::vector<Poco::Net::StreamSocket>& held, const std::string& source, std::size_t count,
              const std::string& begun = "GET /web/ HTT")
    {
        const std::size_t before = iface->readingHeads();
        for (std::size_t i = 0; i < count; ++i)
        {
            held.push_back(connectFrom(source, port));
            send(held.back(), begun);
        }
        ASSERT_TRUE(eventually([&] { return iface->readingHeads() == before + count; }, std::chrono::seconds(20)));
    }

    // One whole reply with a Content-Length, read from a kept-alive connection.
    static std::string receiveReply(Poco::Net::StreamSocket& socket)
    {
        std::string text;
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const std::size_t end = text.find("\r\n\r\n");
            const std::size_t length = text.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos &&
                text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
                return text;
            text += receive(socket, std::chrono::milliseconds(200), closed);
            if (closed)
                break;
        }
        return text;
    }
};

TEST_F(HTTPGateTest, AHeadMustArriveWholeWithinTheDeadlineHoweverItDrips)
{
    restartWithDeadline(std::chrono::milliseconds(600));
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "GET /web/ HTTP/1.1\r\n");
    // A header line every 100 ms: every read is quick, the whole head never ends.
    std::string answer;
    bool closed = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.empty() && !closed && std::chrono::steady_clock::now() < giveUp)
    {
        try
        {
            send(socket, "X-Drip: 1\r\n");
        }
        catch (const Poco::Exception&)
        {
            // The server closed while this line was on its way.
        }
        answer = receive(socket, std::chrono::milliseconds(100), closed);
    }
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 408", 0)) << answer;
    if (!closed)
        untilClosed(socket, closed);
    EXPECT_TRUE(closed);
}

TEST_F(HTTPGateTest, AnIdleConnectionEndsSilentlyAndAnOversizedHeadGets431)
{
    restartWithDeadline(std::chrono::milliseconds(300));
    Poco::Net::StreamSocket idle = connectFrom("", port);
    bool closed = false;
    EXPECT_EQ("", untilClosed(idle, closed));
    EXPECT_TRUE(closed);

    Poco::Net::StreamSocket large = connectFrom("", port);
    send(large, "GET /web/ HTTP/1.1\r\nX-Large: " + std::string(HTTPGate::kMaxHeadBytes, 'a'));
    EXPECT_EQ(0u, receive(large, std::chrono::seconds(5), closed).rfind("HTTP/1.1 431", 0));
}

// A body the handler leaves unread: one the gate holds whole is skipped, so the
// connection really carries the next request; a large one, still on the socket, ends
// the connection, and the reply says so before it goes out.
TEST_F(HTTPGateTest, ABodyLeftUnreadIsSkippedWhenHeldElseTheReplySaysClose)
{
    TempFolder::write(folder.file("default.html"), "<html>manager</html>");
    const std::string next = "GET /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string request;
    };
    const Case held[] = {
        {"a file served", "POST /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"},
        {"a redirect", "GET /web HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nGET /"},
        {"a chunked body", "GET /web HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nGET /\r\n0\r\n\r\n"},
    };
    for (const Case& c : held)
    {
        Poco::Net::StreamSocket socket = connectFrom("", port);
        send(socket, c.request);
        const std::string first = receiveReply(socket);
        EXPECT_NE(std::string::npos, first.find("Connection: Keep-Alive")) << c.name << "\n" << first;
        send(socket, next);
        const std::string second = receiveReply(socket);
        EXPECT_EQ(0u, second.rfind("HTTP/1.1 200", 0)) << c.name << "\n" << second;
        EXPECT_NE(std::string::npos, second.find("<html>manager</html>")) << c.name;
    }

    Poco::Net::StreamSocket large = connectFrom("", port);
    send(large, "GET /web HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(2 * HTTPGate::kMaxGateBody) + "\r\n\r\n" + next);
    const std::string reply = receiveReply(large);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 302", 0)) << reply;
    EXPECT_NE(std::string::npos, reply.find("Connection: Close")) << reply;
    large.shutdownSend();
    bool closed = false;
    EXPECT_EQ(std::vector<int>{}, statuses(untilClosed(large, closed)));
    EXPECT_TRUE(closed);
}

TEST_F(HTTPGateTest, AKeptAliveConnectionCarriesPipelinedRequestsThenItsDeadlineRuns)
{
    TempFolder::write(folder.file("default.html"), "<html>manager</html>");
    restartWithDeadline(std::chrono::milliseconds(800));
    Poco::Net::StreamSocket socket = connectFrom("", port);
    const std::string request = "GET /web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(socket, request);
    const std::string first = receiveReply(socket);
    EXPECT_EQ(0u, first.rfind("HTTP/1.1 200", 0)) << first;
    EXPECT_NE(std::string::npos, first.find("<html>manager</html>"));

    // Two requests in one write: the bytes the first read past its end start the second.
    send(socket, request + request);
    const std::string second = receiveReply(socket);
    EXPECT_EQ(0u, second.rfind("HTTP/1.1 200", 0)) << second;
    const std::string third = second.size() > first.size() ? second.substr(first.size()) : receiveReply(socket);
    EXPECT_EQ(0u, third.rfind("HTTP/1.1 200", 0)) << third;

    // Nothing more: closed without a word once the deadline from the last request ran out.
    bool closed = false;
    EXPECT_EQ("", untilClosed(socket, closed));
    EXPECT_TRUE(closed);
}

// No bound per address but the share at the cap: one address (every tab of a browser
// on this machine) may hold every free connection, and at the cap is still served.
TEST_F(HTTPGateTest, OneAddressMayHoldEveryFreeConnection)
{
    iface->setConnectionCap(100);
    restartWithDeadline(std::chrono::seconds(20));
    std::vector<Poco::Net::StreamSocket> held;
    hold(held, "127.0.0.2", 100);

    // Its whole share taken: its own longest-idle connection gives way (the request
    // begun on it gets 503), and so would another for a fresh address.
    EXPECT_EQ(200, httpCallFrom("127.0.0.2", port, "/system/status", {}, "", "GET", 10).status);
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(held[0], closed)));
    EXPECT_EQ(200, httpCallFrom("127.0.0.3", port, "/system/status", {}, "", "GET", 10).status);
    EXPECT_EQ("", receive(held[2], std::chrono::milliseconds(20), closed));
    EXPECT_FALSE(closed);
}

// Slow clients from many hosts wait in the gate, not on worker threads: cheap requests
// are served while they hold their connections.
TEST_F(HTTPGateTest, SlowHeadsFromManyHostsHoldNoWorker)
{
    const int hosts = 30;
    const int perHost = 10;
    std::vector<Poco::Net::StreamSocket> slow;
    for (int h = 0; h < hosts; ++h)
        for (int i = 0; i < perHost; ++i)
        {
            slow.push_back(connectFrom("127.0.0." + std::to_string(10 + h), port));
            send(slow.back(), "GET /client/ev");
        }
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == static_cast<std::size_t>(hosts * perHost); }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(200, httpCall(port, "/system/status", {}, "", "GET", 5).status) << i;
    EXPECT_EQ(static_cast<std::size_t>(hosts * perHost), iface->readingHeads());
}

// Every framing that two readers could take two ways is refused before any handler runs,
// on a fresh connection each: one reply, nothing smuggled after it.
TEST_F(HTTPGateTest, FramesRequestsStrictly)
{
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string status = "GET /system/status HTTP/1.1\r\n" + host;
    const std::string post = "POST /system/status HTTP/1.1\r\n" + host;
    // A web client's packet: its handler reads the body whole and answers it.
    const std::string packet = toJson(hello());
    std::ostringstream chunkSize;
    chunkSize << std::hex << packet.size();
    const std::string chunked = chunkSize.str() + "\r\n" + packet + "\r\n0\r\n\r\n";
    const std::string request = "POST /client/request HTTP/1.1\r\n" + host + "ZR-Connection-ID: " + connect() + "\r\n";
    const std::string length = std::to_string(packet.size());
    const std::string smuggled = "GET /system/status HTTP/1.1\r\n" + host + "\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<int> replies;
    };
    const Case cases[] = {
        {"bare line feeds", "GE\n\n", {400}},
        {"bare line feeds end the lines of a head", "GET /system/status HTTP/1.1\nHost: 127.0.0.1\n\n", {200}},
        {"a NUL in a field name hides no length",
         post + std::string("Content-Length\0: ", 17) + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         {400}},
        {"two hosts", status + host + "\r\n", {400}},
        {"a later minor version", "GET /system/status HTTP/1.2\r\n" + host + "\r\n", {200}},
        {"a chunk extension without a name", post + "Transfer-Encoding: chunked\r\n\r\n0;\r\n\r\n" + smuggled,
         {400}},
        // What came before it is a whole JSON object: it must not be taken as the body.
        {"a malformed chunk past what the gate holds, read by a worker",
         "POST /system/config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
             "Transfer-Encoding: chunked\r\n\r\n100001\r\n{" + std::string(0xFFFFF, ' ') + "}\r\nzz\r\n\r\n" +
             smuggled,
         {400}},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 0\r\n\r\nx" + smuggled, {400}},
        {"a list of lengths", post + "Content-Length: 1,0\r\n\r\nx" + smuggled, {400}},
        {"one length twice", request + "Content-Length: " + length + ", " + length + "\r\n\r\n" + packet, {200}},
        {"chunks", request + "Transfer-Encoding: chunked\r\n\r\n" + chunked, {200}},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nz\r\n\r\n" + smuggled, {400}},
        {"no CR LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", {400}},
        {"chunked not last", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, {400}},
        {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {501}},
        {"chunks then a length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, {400}},
        {"a length then chunks",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, {400}},
        {"chunks in HTTP/1.0", "POST /system/status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
        {"0xFF in the target", "GET /system/st\xff" "atus HTTP/1.1\r\n" + host + "\r\n", {400}},
        {"NUL in a value", status + std::string("X-A: a\0b\r\n\r\n", 12), {400}},
        {"CR in a value", status + "X-A: a\rb\r\n\r\n", {400}},
        {"LF in a value", status + "X-A: a\nb\r\n\r\n", {400}},
        {"a folded value", status + "X-A: a\r\n b\r\n\r\n", {400}},
        {"space before the colon", status + "X-A : a\r\n\r\n", {400}},
        {"another version", "GET /system/status HTTP/2.0\r\n" + host + "\r\n", {505}},
        {"a head over the bound by less than a read",
         status + "X-Large: " + std::string(HTTPGate::kMaxHeadBytes, 'a') + "\r\n\r\n", {431}},
    };
    for (const Case& c : cases)
    {
        const std::string answer = exchange("", c.bytes);
        EXPECT_EQ(c.replies, statuses(answer)) << c.name << "\n" << answer;
    }
}

// A chunked body that a worker reads on and that ends before its last chunk is refused,
// though what came of it is a whole JSON object.
TEST_F(HTTPGateTest, AChunkedBodyCutShortIsNotTakenAsWhole)
{
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n100001\r\n{" +
                     std::string(0xFFFFF, ' ') + "}\r\n");
    socket.shutdownSend();
    bool closed = false;
    EXPECT_EQ(std::vector<int>{400}, statuses(untilClosed(socket, closed)));
}

// A refusal before the body is read reaches a client that goes on sending it (as curl
// does with a body of unknown length): the connection lingers, reading what comes, so
// the client's sends succeed and it reads the status instead of a reset.
TEST_F(HTTPGateTest, ARefusalReachesAClientThatKeepsSending)
{
    const std::string config = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    std::string chunked;
    for (int i = 0; i < 96; ++i)  // 6 MiB in 64 KiB chunks, past the 4 MiB a handler reads whole
        chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a length past what a handler reads, refused by the worker before a byte of it",
         config + "Content-Length: " + std::to_string(http_replies::kMaxBodyBytes + 1) + "\r\n\r\n" +
             std::string(http_replies::kMaxBodyBytes + 1, ' ')},
        {"chunks past what a handler reads, refused by the worker midway",
         config + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
        {"a length past any body, refused by the gate", config + "Content-Length: 99999999999999999999\r\n\r\n" +
                                                             std::string(2 * HTTPGate::kMaxGateBody, ' ')},
    };
    for (const Case& c : cases)
    {
        Poco::Net::StreamSocket socket = connectFrom("", port);
        std::atomic<bool> sendFailed{false};
        std::thread sender([&] {
            try
            {
                for (std::size_t at = 0; at < c.bytes.size(); at += 0x10000)
                    send(socket, c.bytes.substr(at, 0x10000));
                socket.shutdownSend();
            }
            catch (const Poco::Exception&)
            {
                sendFailed = true;
            }
        });
        sender.join();
        bool closed = false;
        EXPECT_EQ(std::vector<int>{413}, statuses(untilClosed(socket, closed))) << c.name;
        EXPECT_FALSE(sendFailed) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
}

// Slow bodies wait in the gate as slow heads do: a fresh address is served while 400 of
// them from 8 addresses hold their connections, and a body that stops after its head is
// cut once its allowance ends.
TEST_F(HTTPGateTest, SlowBodiesHoldNoWorker)
{
    raiseDescriptorLimit();
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    std::vector<Poco::Net::StreamSocket> slow;
    for (int h = 0; h < 8; ++h)
        hold(slow, "127.0.0." + std::to_string(20 + h), 50, head);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(200, httpCallFrom("127.0.0.3", port, "/system/status", {}, "", "GET", 5).status) << i;
    EXPECT_EQ(400u, iface->readingHeads());
    slow.clear();

    iface->setBodyPace(BodyPace(std::chrono::milliseconds(500), BodyPace::kMinRate));
    restartWithDeadline(std::chrono::seconds(20));
    Poco::Net::StreamSocket late = connectFrom("", port);
    send(late, head);
    bool closed = false;
    EXPECT_EQ(std::vector<int>{408}, statuses(untilClosed(late, closed)));
}

// A client that waits for "100 Continue" before its body gets it from the gate, once.
TEST_F(HTTPGateTest, ABodyReadHereIsAskedForOnce)
{
    const std::string packet = toJson(hello());
    Poco::Net::StreamSocket socket = connectFrom("", port);
    send(socket, "POST /client/request HTTP/1.1\r\nHost: 127.0.0.1\r\nZR-Connection-ID: " + connect() +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(packet.size()) + "\r\n\r\n");
    bool closed = false;
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer += receive(socket, std::chrono::milliseconds(50), closed);
        return answer.size() >= 25;
    }));
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", answer);
    send(socket, packet);
    EXPECT_EQ(std::vector<int>{200}, statuses(untilClosed(socket, closed)));
}

// Bodies the gate does not read take workers: one address may have every place while
// no other asks for one; then a fresh address takes the place of the one furthest behind
// its pace of the address holding the most (for a chunked body as for a sized one), and
// that address, past its share, is refused.
TEST_F(HTTPGateTest, LargeBodiesShareTheWorkersOnlyWhenAllAreTaken)
{
    // Bodies that wait however slowly the test runs.
    iface->setBodyPace(BodyPace(std::chrono::minutes(2), BodyPace::kMinRate));
    restartWithDeadline(std::chrono::seconds(20));
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(2 * HTTPGate::kMaxGateBody) + "\r\n\r\n";
    std::vector<Poco::Net::StreamSocket> large;
    const auto begin = [&](const std::string& source) {
        large.push_back(connectFrom(source, port));
        send(large.back(), head);
    };
    for (int i = 0; i < 6; ++i)
        begin("127.0.0.4");
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; }));
    for (auto& socket : large)
    {
        bool closed = false;
        EXPECT_EQ("", receive(socket, std::chrono::milliseconds(20), closed));
        EXPECT_FALSE(closed);
    }
    while (large.size() < HTTPGate::kMaxLarge)
        begin("127.0.0.5");
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; }));

    const std::string body(2 * HTTPGate::kMaxGateBody, ' ');
    const HttpReply fresh = httpCallFrom("127.0.0.6", port, "/system/config", {{"Content-Type", "application/json"}},
                                         body, "POST", 20);
    EXPECT_EQ(400, fresh.status) << fresh.body;  // read whole by its worker: no JSON in it
    // The first of 127.0.0.5 gave way, answered, and no other.
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(large[6], closed)));
    EXPECT_TRUE(closed);
    for (std::size_t i : {std::size_t(0), std::size_t(5), std::size_t(7), large.size() - 1})
    {
        EXPECT_EQ("", receive(large[i], std::chrono::milliseconds(20), closed)) << i;
        EXPECT_FALSE(closed) << i;
    }
    // With every place taken again, 127.0.0.5 is past its share.
    begin("127.0.0.5");
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; }));
    EXPECT_EQ(std::vector<int>{503}, statuses(exchange("127.0.0.5", head)));

    // A chunked body past the gate's bound takes its place by the same rule: the next
    // furthest behind of 127.0.0.5 gives way.
    const std::string chunked = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
                                body + "\r\n0\r\n\r\n";
    EXPECT_EQ(std::vector<int>{400}, statuses(exchange("127.0.0.6", chunked)));
    untilClosed(large[7], closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ("", receive(large[8], std::chrono::milliseconds(20), closed));
    EXPECT_FALSE(closed);
}

// 16 addresses with 4 slow uploads each hold every large place, none past its share of
// 4: a fresh address's upload still takes the place of the one furthest behind its pace,
// and a small body, read here, is served meanwhile.
TEST_F(HTTPGateTest, AFreshUploadIsServedWhileSlowUploadsFromManyAddressesHoldEveryPlace)
{
    // Bodies that wait however slowly the test runs.
    iface->setBodyPace(BodyPace(std::chrono::minutes(2), BodyPace::kMinRate));
    restartWithDeadline(std::chrono::seconds(20));
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(2 * HTTPGate::kMaxGateBody) + "\r\n\r\n";
    const std::size_t addresses = 16;
    std::vector<Poco::Net::StreamSocket> large;
    for (std::size_t i = 0; i < HTTPGate::kMaxLarge; ++i)
    {
        large.push_back(connectFrom("127.0.1." + std::to_string(1 + i % addresses), port));
        send(large.back(), head);
        // One at a time, so that the first is the furthest behind.
        ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; })) << i;
    }

    EXPECT_EQ(200, httpCallFrom("127.0.0.201", port, "/system/config", {{"Content-Type", "application/json"}}, "{}",
                                "POST", 20)
                       .status);
    const std::string body(2 * HTTPGate::kMaxGateBody, ' ');
    const HttpReply fresh = httpCallFrom("127.0.0.200", port, "/system/config", {{"Content-Type", "application/json"}},
                                         body, "POST", 20);
    EXPECT_EQ(400, fresh.status) << fresh.body;  // read whole by its worker: no JSON in it
    bool closed = false;
    untilClosed(large.front(), closed);
    EXPECT_TRUE(closed);
    for (std::size_t i = 1; i < large.size(); ++i)
    {
        EXPECT_EQ("", receive(large[i], std::chrono::milliseconds(5), closed)) << i;
        EXPECT_FALSE(closed) << i;
    }
}

// 64 addresses trickle uploads that hold every large place; a paced upload from a fresh
// address takes one, pauses while the trickles go on, and newcomers keep coming: each
// time the trickle furthest behind its pace gives way, answered 503 before its
// connection lingers, and the paced upload, however long its pause, is read whole.
TEST_F(HTTPGateTest, TheUploadFurthestBehindItsPaceGivesWayWithAnAnswer)
{
    // Bodies that wait however slowly the test runs. A byte buys a microsecond, far less
    // than the time between two trickles' starts, so the byte each trickle sends later
    // never moves it ahead of one begun before it, however late the server reads it.
    iface->setBodyPace(BodyPace(std::chrono::minutes(2), 1000000));
    restartWithDeadline(std::chrono::seconds(20));
    const auto headFor = [](std::size_t length) {
        return "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    std::vector<Poco::Net::StreamSocket> trickles;
    for (std::size_t i = 0; i < HTTPGate::kMaxLarge; ++i)
    {
        trickles.push_back(connectFrom("127.0.1." + std::to_string(1 + i), port));
        send(trickles.back(), headFor(2 * HTTPGate::kMaxGateBody) + "{");
        // One at a time, so that each began after the one before.
        ASSERT_TRUE(eventually([&] { return iface->readingHeads() == 0; })) << i;
    }

    const std::size_t length = 3 * HTTPGate::kMaxGateBody;
    Poco::Net::StreamSocket paced = connectFrom("127.0.2.1", port);
    send(paced, headFor(length) + std::string(HTTPGate::kMaxGateBody, ' '));
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(trickles[0], closed)));
    EXPECT_TRUE(closed);

    // The trickles go on while the paced upload pauses: each came later than its last byte.
    for (std::size_t i = 1; i < trickles.size(); ++i)
        send(trickles[i], " ");
    std::vector<Poco::Net::StreamSocket> newcomers;
    for (int i = 0; i < 4; ++i)
    {
        newcomers.push_back(connectFrom("127.0.3." + std::to_string(1 + i), port));
        send(newcomers.back(), headFor(2 * HTTPGate::kMaxGateBody));
        EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(trickles[1 + i], closed))) << i;
        EXPECT_EQ("", receive(paced, std::chrono::milliseconds(5), closed)) << i;
        EXPECT_FALSE(closed) << i;
    }
    send(paced, std::string(length - HTTPGate::kMaxGateBody, ' '));
    // Read whole by its worker: no JSON in it.
    EXPECT_EQ(std::vector<int>{400}, statuses(untilClosed(paced, closed)));
    EXPECT_EQ("", receive(trickles[5], std::chrono::milliseconds(5), closed));
    EXPECT_FALSE(closed);
}

// At the connection cap, with every connection serving a request that may not give way
// (long polls of web clients), a web client's request is answered 503, not reset.
TEST_F(HTTPGateTest, AtTheConnectionCapAWebClientsRequestGets503)
{
    iface->setConnectionCap(4);
    restartWithDeadline(std::chrono::seconds(20));
    iface->setWaitTimes(std::chrono::milliseconds(30000), std::chrono::milliseconds(50));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(connect());
    std::vector<std::thread> polls;
    for (const std::string& id : ids)
        polls.emplace_back([this, id] { httpCall(port, "/client/event", {{"ZR-Connection-ID", id}}); });
    ASSERT_TRUE(eventually([&] { return iface->waitingPolls() == 4; }));

    for (const char* source : {"127.0.0.1", "127.0.0.2"})
    {
        const HttpReply refused = httpCallFrom(source, port, "/client/request", {{"ZR-Connection-ID", ids[0]}},
                                               toJson(hello()), "POST", 10);
        EXPECT_EQ(503, refused.status) << source;
    }
    for (const std::string& id : ids)
    {
        PacketHolder holder;
        holder.packet.setAction(24);
        manager().sendFromInterface(Poco::UUID(id), holder);
    }
    for (std::thread& poll : polls)
        poll.join();
    EXPECT_EQ(200, request(ids[0], hello()).status);
}

// One address holding the gate's whole body room with slow bodies gives room back to
// a fresh address: its body furthest behind its pace (the first begun) gets 503.
TEST_F(HTTPGateTest, TheBodyRoomIsSharedAmongAddresses)
{
    // Bodies that wait however slowly the test runs.
    iface->setBodyPace(BodyPace(std::chrono::minutes(2), BodyPace::kMinRate));
    restartWithDeadline(std::chrono::seconds(20));
    const std::string head = "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(HTTPGate::kMaxGateBody) + "\r\n\r\n{";
    std::vector<Poco::Net::StreamSocket> slow;
    hold(slow, "127.0.0.9", HTTPGate::kMaxGateBodies / HTTPGate::kMaxGateBody, head);
    const HttpReply fresh = httpCallFrom("127.0.0.10", port, "/system/config", {{"Content-Type", "application/json"}},
                                         "{}", "POST", 10);
    EXPECT_EQ(200, fresh.status) << fresh.body;
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(slow.front(), closed)));
    EXPECT_TRUE(closed);
    EXPECT_EQ("", receive(slow[1], std::chrono::milliseconds(20), closed));
    EXPECT_FALSE(closed);
}

// A body is judged by its pace, not by a fixed time: a slow sender that keeps the
// minimum rate passes the allowance, trickles are cut with 408 wherever they are read
// (the gate, a worker, the relay of a chunked body), a package upload's alike.
TEST_F(HTTPGateTest, ABodyMustKeepItsPaceWhereverItIsRead)
{
    iface->setBodyPace(BodyPace(std::chrono::milliseconds(500), 200));
    restartWithDeadline(std::chrono::seconds(20));
    const auto headFor = [](std::size_t length, const std::string& target = "/system/config") {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    const std::string upload = "/system/remote/add?file=t.zip";
    struct Trickle
    {
        const char* name;
        std::string begun;
        Poco::Net::StreamSocket socket;
        std::string answer;
        bool closed = false;
    };
    std::vector<Trickle> trickles;
    trickles.push_back({"a body the gate reads", headFor(100000) + "{", connectFrom("127.0.0.11", port), "", false});
    trickles.push_back(
        {"a body a worker reads", headFor(2 * HTTPGate::kMaxGateBody) + "{", connectFrom("127.0.0.12", port), "", false});
    // A chunk past the gate's bound: the worker reads it through the relay.
    trickles.push_back({"a chunked body relayed to a worker",
                        "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n200000\r\n{",
                        connectFrom("127.0.0.15", port), "", false});
    trickles.push_back({"a package upload", headFor(2 * HTTPGate::kMaxGateBody, upload) + "PK",
                        connectFrom("127.0.0.16", port), "", false});
    trickles.push_back({"a chunked package upload",
                        "POST " + upload + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "200000\r\nPK",
                        connectFrom("127.0.0.17", port), "", false});
    for (Trickle& trickle : trickles)
        send(trickle.socket, trickle.begun);

    // 3 000 bytes at about 2 000 a second: on pace long past the allowance, however
    // late the sleeps below wake.
    const std::string json = "{\"general\": {\"welcome\": \"" + std::string(2972, 'a') + "\"}}";
    Poco::Net::StreamSocket steady = connectFrom("127.0.0.13", port);
    send(steady, headFor(json.size()));
    for (std::size_t at = 0; at < json.size(); at += 100)
    {
        send(steady, json.substr(at, 100));
        for (Trickle& trickle : trickles)
        {
            if (trickle.closed || !trickle.answer.empty())
                continue;
            try
            {
                send(trickle.socket, " ");  // a byte every 50 ms: 20 a second
            }
            catch (const Poco::Exception&)
            {
                // Cut while this byte was on its way.
            }
            trickle.answer += receive(trickle.socket, std::chrono::milliseconds(1), trickle.closed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string answer = receiveReply(steady);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer;
    for (Trickle& trickle : trickles)
    {
        if (!trickle.closed)
            trickle.answer += untilClosed(trickle.socket, trickle.closed);
        EXPECT_TRUE(trickle.closed) << trickle.name;
        EXPECT_EQ(std::vector<int>{408}, statuses(trickle.answer)) << trickle.name << "\n" << trickle.answer;
    }
}

// A body whose sender stops early is never handled as if it were whole, even when what
// came parses: a web client's packet that declared more than it sent gets 400, no reply.
TEST_F(HTTPGateTest, ABodyCutShortIsNeverHandledAsWhole)
{
    const std::string id = connect();
    for (const std::size_t length : {std::size_t(1000), 2 * HTTPGate::kMaxGateBody})
    {
        Poco::Net::StreamSocket socket = connectFrom("", port);
        send(socket, "POST /client/request HTTP/1.1\r\nHost: 127.0.0.1\r\nZR-Connection-ID: " + id +
                         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + toJson(hello()));
        socket.shutdownSend();
        bool closed = false;
        const std::string answer = untilClosed(socket, closed);
        const std::vector<int> replies = statuses(answer);
        EXPECT_TRUE(replies.empty() || replies == std::vector<int>{400}) << length << "\n" << answer;
    }
}

// One rule for a body wherever it is read: a stall that its pace covers passes at a
// worker as in the gate, though it lasts far longer than a worker's limit of one read;
// a body that falls behind its pace is cut with 408 there all the same.
TEST_F(HTTPGateTest, AStallWithinItsPaceCutsNoBodyWhereverItIsRead)
{
    iface->setSocketTimeout(std::chrono::milliseconds(250));
    iface->setBodyPace(BodyPace(std::chrono::milliseconds(1000), BodyPace::kMinRate));
    restartWithDeadline(std::chrono::seconds(20));
    struct Case
    {
        const char* name;
        std::size_t length;
        std::size_t stallAt;  // bytes of the body sent before the stall
        int status;
    };
    const std::vector<Case> cases = {
        {"a body the gate reads", 900000, 800000, 200},
        {"a body a worker reads", 2 * HTTPGate::kMaxGateBody, 1500000, 200},
        {"a body a worker reads, behind its pace", 2 * HTTPGate::kMaxGateBody, 1, 408},
    };
    for (const Case& c : cases)
    {
        const std::string json = "{\"general\": {\"welcome\": \"" + std::string(c.length - 28, 'a') + "\"}}";
        ASSERT_EQ(c.length, json.size());
        Poco::Net::StreamSocket socket = connectFrom("127.0.0.18", port);
        send(socket, "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                         std::to_string(c.length) + "\r\n\r\n" + json.substr(0, c.stallAt));
        // The stall itself: six times a worker's limit of one read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        try
        {
            send(socket, json.substr(c.stallAt));
        }
        catch (const Poco::Exception&)
        {
            // Cut while the rest was on its way.
        }
        bool closed = false;
        const std::string answer = untilClosed(socket, closed);
        EXPECT_EQ(std::vector<int>{c.status}, statuses(answer)) << c.name << "\n" << answer.substr(0, 300);
    }
}

// With the real pace: 1 MB at 60 kB/s, as from a phone on a weak link, is read whole.
TEST_F(HTTPGateTest, APhoneOnAWeakLinkGetsItsBodyThrough)
{
    const std::size_t length = 1000000;
    const std::string json = "{\"general\": {\"welcome\": \"" + std::string(length - 28, 'a') + "\"}}";
    ASSERT_EQ(length, json.size());
    Poco::Net::StreamSocket socket = connectFrom("127.0.0.14", port);
    send(socket, "POST /system/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                     std::to_string(length) + "\r\n\r\n");
    const std::size_t perSecond = 60000;
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < length; at += perSecond / 10)
    {
        send(socket, json.substr(at, perSecond / 10));
        std::this_thread::sleep_until(begun + std::chrono::milliseconds(100 * (at / (perSecond / 10) + 1)));
    }
    const std::string answer = receiveReply(socket);
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer.substr(0, 200);
}

// With every connection taken by addresses holding one each, a fresh client is served:
// the longest-idle connection gives way.
TEST_F(HTTPGateTest, AFreshClientIsServedWhenEveryAddressHoldsOneConnection)
{
    const std::size_t addresses = 1100;
    // Both ends of every connection live in this process.
    raiseDescriptorLimit();
    if (descriptorLimit() < 2 * addresses + 256)
        GTEST_SKIP() << "needs a descriptor limit of " << 2 * addresses + 256;
    restartWithDeadline(std::chrono::seconds(60));
    std::vector<Poco::Net::StreamSocket> idle;
    for (std::size_t i = 0; i < addresses; ++i)
        idle.push_back(connectFrom("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), port));
    ASSERT_TRUE(eventually([&] { return iface->readingHeads() >= HTTPGate::kMaxConnections; },
                           std::chrono::seconds(20)));
    // Each from an address of its own: one that still holds its previous connection
    // (closed by the client, not yet seen closed here) holds its whole share.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(200, httpCallFrom("127.0.0." + std::to_string(100 + i), port, "/system/status", {}, "", "GET", 10)
                           .status)
            << i;
    // The first ones gave way; the latest are still open.
    bool closed = false;
    untilClosed(idle.front(), closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ("", receive(idle.back(), std::chrono::milliseconds(20), closed));
    EXPECT_FALSE(closed);
}

// At the cap, an address under its share takes the longest-idle waiting connection of
// the address holding the most; an address at its share takes only its own.
TEST_F(HTTPGateTest, AtTheCapAnAddressUnderItsShareIsServed)
{
    iface->setConnectionCap(30);
    restartWithDeadline(std::chrono::seconds(20));
    std::vector<Poco::Net::StreamSocket> most;
    std::vector<Poco::Net::StreamSocket> fewer;
    hold(most, "127.0.0.6", 20);
    hold(fewer, "127.0.0.7", 10);

    // 10 of a share of 15: the oldest of the 20 goes, with an answer to its begun request.
    fewer.push_back(connectFrom("127.0.0.7", port));
    bool closed = false;
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(most.front(), closed)));
    EXPECT_TRUE(closed);
    for (int i = 0; i < 4; ++i)
        fewer.push_back(connectFrom("127.0.0.7", port));
    ASSERT_TRUE(eventually([&] {
        bool gone = false;
        receive(most[4], std::chrono::milliseconds(10), gone);
        return gone;
    }));
    // 15 each now: one more from either takes the place of its own longest-idle.
    fewer.push_back(connectFrom("127.0.0.7", port));
    EXPECT_EQ(std::vector<int>{503}, statuses(untilClosed(fewer.front(), closed)));
    EXPECT_TRUE(closed);

    // A fresh address is served.
    EXPECT_EQ(200, httpCallFrom("127.0.0.8", port, "/system/status", {}, "", "GET", 5).status);
    EXPECT_TRUE(eventually([&] {
        bool gone = false;
        receive(most[5], std::chrono::milliseconds(10), gone);
        return gone;
    }));
    bool open = false;
    EXPECT_EQ("", receive(most[6], std::chrono::milliseconds(10), open));
    EXPECT_FALSE(open);
}

// A request that came before the gate read it is a request all the same: when its
// connection gives way at the cap, the client reads 503, never nothing; and a quiet
// connection gives way first. The gate starts with every connection in its backlog, so
// it accepts them all in one round before it reads any: the newcomer's third connection
// is past its share of 2 (of 4, beside two addresses holding 2 each), so one of its own
// two gives way.
TEST_F(HTTPGateTest, ARequestWaitingUnreadIsAnsweredWhenItsConnectionGivesWay)
{
    const int kNothing = -1;  // closed without a byte
    struct Case
    {
        const char* name;
        std::vector<bool> sends;  // of the newcomer's three connections
        std::vector<int> answers;
    };
    const std::vector<Case> cases = {
        {"three whole requests", {true, true, true}, {503, 200, 200}},
        {"a quiet connection between them", {true, false, true}, {200, kNothing, 200}},
    };
    const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const Case& c : cases)
    {
        Poco::Net::ServerSocket listening(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        std::unique_ptr<HTTPGate> gate;
        gate = std::make_unique<HTTPGate>(listening, [&gate](const HTTPGate::ConnectionPtr& connection) {
            static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(static_cast<int>(connection->socket.impl()->sockfd()), kReply, sizeof(kReply) - 1,
                         MSG_NOSIGNAL);
            gate->release(connection);
            return true;
        });
        gate->setConnectionCap(4);
        const int listeningPort = listening.address().port();
        std::vector<Poco::Net::StreamSocket> holders;
        for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
            holders.push_back(connectFrom(source, listeningPort));
        std::vector<Poco::Net::StreamSocket> newcomer;
        for (const bool sends : c.sends)
        {
            newcomer.push_back(connectFrom("127.0.0.4", listeningPort));
            if (sends)
                send(newcomer.back(), get);
        }
        gate->start();
        for (std::size_t i = 0; i < newcomer.size(); ++i)
        {
            bool closed = false;
            const std::string answer = untilClosed(newcomer[i], closed);
            EXPECT_TRUE(closed) << c.name << " " << i;
            if (c.answers[i] == kNothing)
                EXPECT_EQ("", answer) << c.name << " " << i;
            else
                EXPECT_EQ(std::vector<int>{c.answers[i]}, statuses(answer)) << c.name << " " << i << "\n" << answer;
        }
        gate->stop();
    }
}

} // namespace
